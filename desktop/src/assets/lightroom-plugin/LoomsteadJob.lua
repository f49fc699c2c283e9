-- What both menu items share: the installed app and its start, a job folder
-- of their own with the photos rendered into it, the files the app reads and
-- hands back, and the sky metadata set on the catalogue's photos.
local LrDialogs = import "LrDialogs"
local LrExportSession = import "LrExportSession"
local LrFileUtils = import "LrFileUtils"
local LrFunctionContext = import "LrFunctionContext"
local LrPathUtils = import "LrPathUtils"
local LrTasks = import "LrTasks"

local JSON = require "LoomsteadJSON"

local M = {}

M.JSON = JSON
M.TITLE = "Loomstead"
M.NOT_STARTED = "Loomstead could not be started. Install it from its setup page."

function M.app_path()
	local home = LrPathUtils.getStandardFilePath("home")
	return LrPathUtils.child(home, "Applications/Loomstead.app/Contents/MacOS/Ondrelle")
end

-- A text as one word for the shell, whatever it holds.
function M.quoted(s)
	return "'" .. string.gsub(s, "'", "'\\''") .. "'"
end

-- Starts the installed app with the arguments, each quoted, and waits for
-- it to end; its exit status.
function M.run_app(args)
	local command = M.quoted(M.app_path())
	for _, a in ipairs(args) do command = command .. " " .. M.quoted(a) end
	return LrTasks.execute(command)
end

function M.app_installed()
	return LrFileUtils.exists(M.app_path()) == "file"
end

-- One dialog with a failure's text.
function M.say(text)
	LrDialogs.message(M.TITLE, text, "critical")
end

-- Runs body(context, ...) as the menu item's work: a Lua error on the way is
-- shown as one dialog instead of being lost, and the cleanup handlers the body
-- added (the job folder's removal) run however it ends.
function M.guarded(body)
	LrFunctionContext.postAsyncTaskWithContext("Loomstead", function(context)
		local ok, err = LrTasks.pcall(body, context)
		if not ok then M.say("Loomstead stopped: " .. tostring(err)) end
	end)
end

-- A fresh, empty folder in the host's temporary folder, removed again when
-- the context ends; or nil and a message.
function M.make_job_folder(context)
	local temp = LrPathUtils.getStandardFilePath("temp")
	for attempt = 1, 50 do
		local name = string.format("Loomstead-job-%d-%d", os.time(), math.random(100000, 999999))
		local folder = LrPathUtils.child(temp, name)
		if not LrFileUtils.exists(folder) and LrFileUtils.createDirectory(folder) then
			context:addCleanupHandler(function() LrFileUtils.delete(folder) end)
			return folder
		end
	end
	return nil, "Could not make a job folder in " .. temp .. "."
end

-- Export settings: the whole photo as a 16-bit TIFF, as the Edit In preset
-- hands it over, and as a full-size JPEG for the metadata runs (the whole
-- size keeps the pixel scale the solver reports that of the photo itself).
M.TIFF16 = {
	LR_format = "TIFF",
	LR_export_bitDepth = 16,
	LR_export_colorSpace = "ProPhotoRGB",
	LR_tiff_compressionMethod = "compressionMethod_None",
}
M.JPEG = {
	LR_format = "JPEG",
	LR_jpeg_quality = 0.92,
	LR_export_colorSpace = "sRGB",
}

-- Renders the photos into the folder with the settings (LR_... members, the
-- file names from the tokens given); one entry {photo, path} or {photo,
-- error} per photo rendered, in the session's order. progress(i, n) is asked
-- after each photo and stops the rendering when it answers false.
function M.render(photos, folder, settings, tokens, progress)
	local export = {
		LR_export_destinationType = "specificFolder",
		LR_export_destinationPathPrefix = folder,
		LR_export_useSubfolder = false,
		LR_collisionHandling = "rename",
		LR_renamingTokensOn = true,
		LR_tokens = tokens.pattern,
		LR_tokenCustomString = tokens.custom,
		LR_extensionCase = "lowercase",
		LR_size_doConstrain = false,
		LR_outputSharpeningOn = false,
		LR_minimizeEmbeddedMetadata = false,
		LR_reimportExportedPhoto = false,
		LR_includeVideoFiles = false,
	}
	for k, v in pairs(settings) do export[k] = v end
	local session = LrExportSession { photosToExport = photos, exportSettings = export }
	local out = {}
	for i, rendition in session:renditions { stopIfCanceled = true } do
		local ok, where = rendition:waitForRender()
		out[#out + 1] = ok and { photo = rendition.photo, path = where }
			or { photo = rendition.photo, error = tostring(where) }
		if progress and progress(i, #photos) == false then break end
	end
	return out
end

-- A JSON file written whole, or nil and a message.
function M.write_json(path, value)
	local text, err = JSON.encode(value)
	if not text then return nil, LrPathUtils.leafName(path) .. ": " .. err end
	local f, open_err = io.open(path, "wb")
	if not f then return nil, tostring(open_err) end
	local written = f:write(text, "\n")
	local closed = f:close()
	if not written or not closed then return nil, "Could not write " .. path .. "." end
	return true
end

-- A JSON file's value; nil and nil when there is no such file; nil and a
-- message naming the file when it is not JSON.
function M.read_json(path)
	if LrFileUtils.exists(path) ~= "file" then return nil, nil end
	local f = io.open(path, "rb")
	if not f then return nil, LrPathUtils.leafName(path) .. ": cannot be read" end
	local text = f:read("*a")
	f:close()
	local value, err = JSON.decode(text or "")
	if err then return nil, LrPathUtils.leafName(path) .. ": " .. err end
	return value
end

-- The shell's exit code of a finished command: the host hands back either
-- the code itself or the whole wait status (the code times 256).
local function exit_code(status)
	if type(status) ~= "number" then return status and 0 or 1 end
	if status > 255 and status % 256 == 0 then return math.floor(status / 256) end
	return status
end

-- What an app that ended without handing anything back tells the user: one
-- the shell could not start is not installed; one that a signal ended (the
-- shell's 128 + the signal) or that failed on its own is said as such.
function M.ended_without_answer(exit_status)
	local code = exit_code(exit_status)
	if code == 126 or code == 127 then return M.NOT_STARTED end
	if code > 128 and code < 160 then
		return string.format("Loomstead quit unexpectedly (signal %d) before handing anything back; nothing was changed.",
			code - 128)
	end
	return string.format("Loomstead ended with status %d before handing anything back; nothing was changed.", code)
end

-- The app's answer in apply.json of the folder, with the status the app
-- ended with: {status = "ok" | "error" | "cancel" | "none", ...} where "none"
-- says that the app handed nothing back; a file that is there but cannot be
-- read is an error naming it.
function M.read_answer(folder, exit_status)
	local apply, err = M.read_json(LrPathUtils.child(folder, "apply.json"))
	if err then return { status = "error", message = "Loomstead's answer could not be read: " .. err } end
	if not apply then
		if exit_code(exit_status) ~= 0 then return { status = "error", message = M.ended_without_answer(exit_status) } end
		return { status = "none" }
	end
	if type(apply) ~= "table" or getmetatable(apply) ~= nil then
		return { status = "error", message = "Loomstead's answer could not be read: apply.json: not an object" }
	end
	if apply.status == "ok" then return { status = "ok", apply = apply } end
	if apply.status == "cancel" or (apply.status == "error" and apply.code == "cancelled") then
		return { status = "cancel" }
	end
	if apply.status == "error" then
		local text = type(apply.error) == "string" and apply.error ~= "" and apply.error or "Loomstead failed."
		return { status = "error", message = text }
	end
	return { status = "error", message = "Loomstead's answer could not be read: apply.json: no known status" }
end

function M.text_member(t, key)
	local v = type(t) == "table" and t[key]
	if type(v) == "string" and v ~= "" then return v end
	return nil
end

---------------------------------------------------------------- sky metadata

-- The plug-in's fields (LoomsteadMetadata.lua) and the members of
-- lr-metadata.json they show.
M.FIELDS = {
	{ "skyRa", "ra_hms" },
	{ "skyDec", "dec_dms" },
	{ "fieldOfView", "fov" },
	{ "pixelScale", "pixel_scale" },
	{ "rotation", "rotation" },
	{ "projection", "projection" },
	{ "constellations", "constellations_str" },
	{ "skyObjects", "objects_str" },
}

local function solved(meta)
	return type(meta) == "table" and meta.plate_solved == true
end

local function keywords_of(meta)
	local out = {}
	if type(meta.object_keywords) ~= "table" then return out end
	for _, k in ipairs(meta.object_keywords) do
		local name = M.text_member(k, "name")
		if name then
			local synonyms = {}
			if type(k.synonyms) == "table" then
				for _, s in ipairs(k.synonyms) do
					if type(s) == "string" and s ~= "" then synonyms[#synonyms + 1] = s end
				end
			end
			out[#out + 1] = { name = name, synonyms = synonyms }
		end
	end
	return out
end

-- Sets the sky metadata on the photos: entries of {photo, meta} with meta the
-- content of lr-metadata.json. A solved photo gets every field and its
-- objects as keywords (with their synonyms); one that did not solve is marked
-- so, unless an earlier run solved it (that solution stays). Returns nil and
-- a message when the catalogue could not be written.
function M.set_sky_metadata(catalog, entries)
	local any_keywords = false
	for _, e in ipairs(entries) do
		e.keywords = solved(e.meta) and keywords_of(e.meta) or {}
		any_keywords = any_keywords or #e.keywords > 0
	end
	local timeout = { timeout = 30 }
	if any_keywords then
		local done = catalog:withWriteAccessDo("Loomstead sky keywords", function()
			for _, e in ipairs(entries) do
				for _, k in ipairs(e.keywords) do
					local keyword = catalog:createKeyword(k.name, k.synonyms, true, nil, true)
					if keyword then e.photo:addKeyword(keyword) end
				end
			end
		end, timeout)
		if done == "aborted" then return nil, "The catalogue was busy; no sky metadata was set." end
	end
	local done = catalog:withPrivateWriteAccessDo(function()
		for _, e in ipairs(entries) do
			if solved(e.meta) then
				for _, f in ipairs(M.FIELDS) do
					e.photo:setPropertyForPlugin(_PLUGIN, f[1], M.text_member(e.meta, f[2]))
				end
				e.photo:setPropertyForPlugin(_PLUGIN, "plateSolved", "yes")
			elseif e.photo:getPropertyForPlugin(_PLUGIN, "plateSolved") ~= "yes" then
				e.photo:setPropertyForPlugin(_PLUGIN, "plateSolved", "no")
			end
		end
	end, timeout)
	if done == "aborted" then return nil, "The catalogue was busy; the sky metadata was not set." end
	return true
end

return M
