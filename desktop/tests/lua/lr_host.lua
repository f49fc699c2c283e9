-- A stand-in for the Lightroom Classic calls the Loomstead plug-in makes, so
-- that its menu items run outside the host: a catalogue of the photos named on
-- the command line (all of them selected), renditions that copy or convert a
-- photo's file, the app started through the shell, and write access that
-- checks what is called inside it. What the plug-in did to the catalogue is
-- written as JSON at the end.
--
--   lua lr_host.lua PLUGIN_FOLDER "MENU ITEM TITLE" DUMP.json PHOTO...
--
-- Environment: LR_HOST_TEMP, the host's temporary folder; LR_HOST_KEEP, a
-- folder that removed folders are moved into instead of being deleted (so a
-- test can read the job folder afterwards); LR_HOST_PYTHON, a Python with PIL
-- for the conversions; LR_HOST_CANCEL, the number of renditions after which
-- the user cancels the progress; LR_HOST_CANCEL_RUN, set when the user
-- cancels while the app runs (seen once it has ended); LR_HOST_CATALOG, a file that keeps the
-- photos' plug-in fields and keywords from one run to the next, as the
-- host's catalogue does.
local plugin_dir, menu_title, dump_path = arg[1], arg[2], arg[3]
assert(plugin_dir and menu_title and dump_path, "usage: lr_host.lua PLUGIN_FOLDER TITLE DUMP.json PHOTO...")

local log = {
	dialogs = {}, commands = {}, renditions = {}, added = {}, keywords = {}, progress = {}, removed = {},
}
local ARRAY = {}
for _, k in ipairs({ "dialogs", "commands", "renditions", "added", "keywords", "progress", "removed" }) do
	setmetatable(log[k], ARRAY)
end

local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local function sh(command)
	local a, _, code = os.execute(command)
	if type(a) == "number" then return a == 0 end
	return a == true and code == 0
end

---------------------------------------------------------------- tasks

local in_task, write_kind = false, nil

local function need_task(what)
	if not in_task then error(what .. " called outside an asynchronous task", 3) end
end

local function need_write(what, kinds)
	if not write_kind or not kinds[write_kind] then
		error(what .. " called outside " .. (kinds.private and "write access" or "withWriteAccessDo"), 3)
	end
end

local LrTasks = {}
function LrTasks.startAsyncTask(fn)
	local was = in_task
	in_task = true
	local ok, err = pcall(fn)
	in_task = was
	if not ok then error(err, 0) end
end
function LrTasks.execute(command)
	need_task("LrTasks.execute")
	log.commands[#log.commands + 1] = command
	io.stderr:write("lr_host: execute ", command, "\n")
	local a, how, code = os.execute(command)
	if type(a) == "number" then return a end
	if how == "signal" then return 128 + code end
	return code
end
LrTasks.pcall = pcall
function LrTasks.sleep() end
function LrTasks.yield() end

local LrFunctionContext = {}
function LrFunctionContext.callWithContext(_, fn, ...)
	local cleanups, failures = {}, {}
	local context = {}
	function context:addCleanupHandler(h) cleanups[#cleanups + 1] = h end
	function context:addFailureHandler(h) failures[#failures + 1] = h end
	local ok, err = pcall(fn, context, ...)
	if not ok then for _, h in ipairs(failures) do h(false, err) end end
	for i = #cleanups, 1, -1 do cleanups[i](ok, err) end
	if not ok then error(err, 0) end
end
function LrFunctionContext.postAsyncTaskWithContext(name, fn)
	LrTasks.startAsyncTask(function() LrFunctionContext.callWithContext(name, fn) end)
end

local LrDialogs = {}
function LrDialogs.message(message, info, style)
	assert(type(message) == "string", "LrDialogs.message needs a message text")
	log.dialogs[#log.dialogs + 1] = { message = message, info = info, style = style }
	io.stderr:write("lr_host: dialog ", message, " | ", tostring(info), "\n")
end

---------------------------------------------------------------- files

local LrPathUtils = {}
function LrPathUtils.child(path, name) return (path:gsub("/+$", "")) .. "/" .. name end
function LrPathUtils.leafName(path) return path:match("([^/]*)/*$") end
function LrPathUtils.parent(path) return path:match("^(.*)/[^/]*$") end
function LrPathUtils.removeExtension(path) return (path:gsub("%.[^./]*$", "")) end
function LrPathUtils.extension(path) return path:match("%.([^./]*)$") or "" end
function LrPathUtils.getStandardFilePath(kind)
	if kind == "home" then return assert(os.getenv("HOME")) end
	if kind == "temp" then return assert(os.getenv("LR_HOST_TEMP"), "LR_HOST_TEMP is not set") end
	error("no standard path " .. tostring(kind))
end

local LrFileUtils = {}
function LrFileUtils.exists(path)
	if sh("test -d " .. q(path)) then return "directory" end
	if sh("test -e " .. q(path)) then return "file" end
	return false
end
function LrFileUtils.createDirectory(path) return sh("mkdir " .. q(path) .. " 2>/dev/null") end
function LrFileUtils.move(from, to) return os.rename(from, to) == true end
function LrFileUtils.delete(path)
	log.removed[#log.removed + 1] = path
	local keep = os.getenv("LR_HOST_KEEP")
	if keep then return sh("mv " .. q(path) .. " " .. q(keep .. "/")) end
	return sh("rm -rf " .. q(path))
end

---------------------------------------------------------------- progress

local renders, cancel_after = 0, tonumber(os.getenv("LR_HOST_CANCEL") or "")
local cancel_run = (os.getenv("LR_HOST_CANCEL_RUN") or "") ~= ""

local function LrProgressScope(params)
	local entry = { title = params.title, captions = setmetatable({}, ARRAY), done = false }
	log.progress[#log.progress + 1] = entry
	local scope = {}
	function scope:setCaption(text) entry.captions[#entry.captions + 1] = text end
	function scope:setPortionComplete(done, total)
		assert(done <= total, "a portion past the whole")
		entry.portion = done / total
	end
	function scope:isCanceled()
		return (cancel_after ~= nil and renders >= cancel_after) or (cancel_run and #log.commands > 0)
	end
	function scope:done() entry.done = true end
	if params.functionContext then params.functionContext:addCleanupHandler(function() entry.done = true end) end
	return scope
end

---------------------------------------------------------------- the plug-in and its fields

local function load_table(path)
	local chunk = assert(loadfile(path))
	return chunk()
end

local info = load_table(plugin_dir .. "/Info.lua")
_PLUGIN = { id = info.LrToolkitIdentifier, path = plugin_dir }
local fields = {}
if info.LrMetadataProvider then
	for _, f in ipairs(load_table(plugin_dir .. "/" .. info.LrMetadataProvider).metadataFieldsForPhotos) do
		fields[f.id] = f
	end
end

local function check_value(field, value)
	local f = fields[field]
	if not f then error("the plug-in declares no field " .. tostring(field), 4) end
	if value == nil then return end
	if f.dataType == "enum" then
		for _, v in ipairs(f.values) do if v.value == value then return end end
		error(string.format("%s is not one of the values of %s", tostring(value), field), 4)
	end
	if type(value) ~= "string" then error(field .. " takes a text, not a " .. type(value), 4) end
	if utf8 and not utf8.len(value) then error(field .. " given a text that is not UTF-8", 4) end
end

---------------------------------------------------------------- the catalogue

local photos, by_path, made_keywords = {}, {}, {}

local Photo = {}
Photo.__index = Photo

local function new_photo(id, path)
	local p = setmetatable({ localIdentifier = id, path = path, props = {}, keywords = setmetatable({}, ARRAY) },
		Photo)
	photos[#photos + 1] = p
	by_path[path] = p
	return p
end

function Photo:getRawMetadata(key)
	if key == "path" then return self.path end
	if key == "isVirtualCopy" then return false end
	if key == "uuid" then return string.format("PHOTO-%d", self.localIdentifier) end
	error("getRawMetadata: no stand-in for " .. tostring(key))
end
function Photo:getFormattedMetadata(key)
	if key == "fileName" then return LrPathUtils.leafName(self.path) end
	error("getFormattedMetadata: no stand-in for " .. tostring(key))
end
function Photo:getPropertyForPlugin(plugin, field)
	assert(plugin == _PLUGIN, "getPropertyForPlugin for another plug-in")
	check_value(field, nil)
	return self.props[field]
end
function Photo:setPropertyForPlugin(plugin, field, value)
	need_write("setPropertyForPlugin", { write = true, private = true })
	assert(plugin == _PLUGIN, "setPropertyForPlugin for another plug-in")
	check_value(field, value)
	self.props[field] = value
end
function Photo:addKeyword(keyword)
	need_write("addKeyword", { write = true })
	assert(made_keywords[keyword], "addKeyword with something that is not a keyword")
	for _, k in ipairs(self.keywords) do if k == keyword.name then return end end
	self.keywords[#self.keywords + 1] = keyword.name
end

local catalog = {}
function catalog:getTargetPhoto() return photos[1] end
function catalog:getTargetPhotos()
	local out = {}
	for i, p in ipairs(photos) do out[i] = p end
	return out
end
local function with_access(kind, fn)
	need_task("write access")
	if write_kind then error("write access asked for inside write access", 3) end
	write_kind = kind
	local ok, err = pcall(fn, {})
	write_kind = nil
	if not ok then error(err, 0) end
	return "executed"
end
function catalog:withWriteAccessDo(name, fn)
	assert(type(name) == "string", "withWriteAccessDo needs an action name")
	return with_access("write", fn)
end
function catalog:withPrivateWriteAccessDo(fn) return with_access("private", fn) end
function catalog:addPhoto(path, stack_with, position)
	need_write("addPhoto", { write = true })
	if LrFileUtils.exists(path) ~= "file" then error("addPhoto: no file at " .. path, 2) end
	if by_path[path] then error("addPhoto: " .. path .. " is already in the catalog", 2) end
	assert(stack_with == nil or getmetatable(stack_with) == Photo, "addPhoto: stacked with what is not a photo")
	assert(position == nil or position == "above" or position == "below", "addPhoto: position above or below")
	local p = new_photo(1000 + #log.added, path)
	log.added[#log.added + 1] = { id = p.localIdentifier, path = path,
		stack_with = stack_with and stack_with.localIdentifier, position = position }
	return p
end
function catalog:createKeyword(name, synonyms, include_on_export, parent, return_existing)
	need_write("createKeyword", { write = true })
	assert(type(name) == "string" and name ~= "", "createKeyword needs a name")
	assert(synonyms == nil or type(synonyms) == "table", "createKeyword: synonyms are a list")
	for _, s in ipairs(synonyms or {}) do assert(type(s) == "string", "createKeyword: a synonym that is no text") end
	assert(parent == nil or made_keywords[parent], "createKeyword: a parent that is not a keyword")
	for k in pairs(made_keywords) do
		if k.name == name and k.parent == parent then return return_existing and k or nil end
	end
	local k = { name = name, parent = parent }
	made_keywords[k] = true
	log.keywords[#log.keywords + 1] = { name = name, synonyms = setmetatable(synonyms or {}, ARRAY),
		include_on_export = include_on_export, parent = parent and parent.name }
	return k
end

local LrApplication = {}
function LrApplication.activeCatalog() return catalog end

---------------------------------------------------------------- renditions

local function render(photo, settings)
	assert(settings.LR_export_destinationType == "specificFolder", "renditions go to a named folder")
	local folder = assert(settings.LR_export_destinationPathPrefix, "no destination folder")
	local ext = ({ TIFF = ".tif", JPEG = ".jpg" })[settings.LR_format]
	assert(ext, "no stand-in for the format " .. tostring(settings.LR_format))
	assert(settings.LR_renamingTokensOn, "renditions named by tokens")
	local name = settings.LR_tokens:gsub("{{(.-)}}", function(token)
		if token == "custom_token" then return settings.LR_tokenCustomString end
		if token == "image_name" then return LrPathUtils.removeExtension(LrPathUtils.leafName(photo.path)) end
		error("no stand-in for the token " .. token)
	end)
	local path = LrPathUtils.child(folder, name .. ext)
	if settings.LR_collisionHandling == "rename" then
		local n = 1
		while LrFileUtils.exists(path) do
			n = n + 1
			path = LrPathUtils.child(folder, name .. "-" .. n .. ext)
		end
	end
	log.renditions[#log.renditions + 1] = { photo = photo.localIdentifier, path = path, format = settings.LR_format,
		bit_depth = settings.LR_export_bitDepth, colour_space = settings.LR_export_colorSpace,
		constrained = settings.LR_size_doConstrain }
	if LrFileUtils.exists(photo.path) ~= "file" then return false, "The file could not be found." end
	local same = ext == ".tif" and photo.path:lower():find("%.tiff?$")
	local made
	if same then
		made = sh("cp " .. q(photo.path) .. " " .. q(path))
	else
		local python = os.getenv("LR_HOST_PYTHON") or "python3"
		made = sh(q(python) .. " -c " .. q("import sys; from PIL import Image; " ..
			"Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])") .. " " .. q(photo.path) .. " " .. q(path))
	end
	if not made then return false, "The photo could not be rendered." end
	return true, path
end

local function LrExportSession(params)
	assert(type(params.photosToExport) == "table" and type(params.exportSettings) == "table",
		"LrExportSession needs photosToExport and exportSettings")
	local session = {}
	function session:renditions()
		local i = 0
		return function()
			i = i + 1
			local photo = params.photosToExport[i]
			if not photo then return nil end
			local rendition = { photo = photo }
			function rendition:waitForRender()
				need_task("waitForRender")
				renders = renders + 1
				return render(photo, params.exportSettings)
			end
			return i, rendition
		end
	end
	return session
end

---------------------------------------------------------------- running the menu item

local namespaces = {
	LrApplication = LrApplication, LrDialogs = LrDialogs, LrExportSession = LrExportSession,
	LrFileUtils = LrFileUtils, LrFunctionContext = LrFunctionContext, LrPathUtils = LrPathUtils,
	LrProgressScope = LrProgressScope, LrTasks = LrTasks,
}
function import(name)
	return namespaces[name] or error("no stand-in for the namespace " .. tostring(name), 2)
end
package.path = plugin_dir .. "/?.lua"
package.cpath = ""

for i = 4, #arg do new_photo(100 + i - 4, arg[i]) end

-- The catalogue kept between runs: a Lua table of each photo's fields and
-- keywords by its path.
local catalog_file = os.getenv("LR_HOST_CATALOG")
if catalog_file and LrFileUtils.exists(catalog_file) then
	for path, kept in pairs(load_table(catalog_file)) do
		local p = by_path[path]
		if p then
			p.props = kept.props
			for _, name in ipairs(kept.keywords) do
				local k = { name = name }
				made_keywords[k] = true
				p.keywords[#p.keywords + 1] = name
			end
		end
	end
end

local item
for _, m in ipairs(info.LrLibraryMenuItems or {}) do
	if m.title == menu_title then item = m end
end
local ok, err = xpcall(function()
	assert(item, "the plug-in has no menu item " .. menu_title)
	dofile(plugin_dir .. "/" .. item.file)
end, debug.traceback)

local function encode(v)
	local kind = type(v)
	if kind == "nil" then return "null" end
	if kind == "boolean" or kind == "number" then return tostring(v) end
	if kind == "string" then
		return '"' .. v:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
	end
	local parts = {}
	if getmetatable(v) == ARRAY or #v > 0 then
		for _, x in ipairs(v) do parts[#parts + 1] = encode(x) end
		return "[" .. table.concat(parts, ", ") .. "]"
	end
	for k, x in pairs(v) do parts[#parts + 1] = encode(tostring(k)) .. ": " .. encode(x) end
	return "{" .. table.concat(parts, ", ") .. "}"
end

local dump_photos = setmetatable({}, ARRAY)
for _, p in ipairs(photos) do
	dump_photos[#dump_photos + 1] = { id = p.localIdentifier, path = p.path, props = p.props, keywords = p.keywords }
end
log.photos = dump_photos
log.error = not ok and tostring(err) or nil
if catalog_file then
	local out = { "return {" }
	for _, p in ipairs(photos) do
		local fields, names = {}, {}
		for k, v in pairs(p.props) do fields[#fields + 1] = string.format("[%q] = %q", k, v) end
		for _, name in ipairs(p.keywords) do names[#names + 1] = string.format("%q", name) end
		out[#out + 1] = string.format("[%q] = { props = { %s }, keywords = { %s } },", p.path,
			table.concat(fields, ", "), table.concat(names, ", "))
	end
	out[#out + 1] = "}"
	local c = assert(io.open(catalog_file, "wb"))
	c:write(table.concat(out, "\n"), "\n")
	c:close()
end
local f = assert(io.open(dump_path, "wb"))
f:write(encode(log), "\n")
f:close()
if not ok then
	io.stderr:write(tostring(err), "\n")
	os.exit(1)
end
