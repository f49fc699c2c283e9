-- Plate-solve with Loomstead: the selected photo, rendered as a 16-bit TIFF
-- into a job folder of its own, opens in the Loomstead window. What the
-- window hands back comes into the catalogue: its new picture (written
-- beside the photo) stacked above the photo with the sky metadata, or the
-- sky metadata alone on the photo. The photo's own file is never handed over.
local LrApplication = import "LrApplication"
local LrDialogs = import "LrDialogs"
local LrFileUtils = import "LrFileUtils"
local LrPathUtils = import "LrPathUtils"
local LrProgressScope = import "LrProgressScope"

local Job = require "LoomsteadJob"

local say = Job.say

local function plate_solve(context)
	local catalog = LrApplication.activeCatalog()
	local photo = catalog:getTargetPhoto()
	if not photo then
		LrDialogs.message(Job.TITLE, "Select a photo first.")
		return
	end
	if not Job.app_installed() then return say(Job.NOT_STARTED) end
	local folder, err = Job.make_job_folder(context)
	if not folder then return say(err) end

	local scope = LrProgressScope { title = "Preparing the photo for Loomstead", functionContext = context }
	local rendered = Job.render({ photo }, folder, Job.TIFF16, { pattern = "{{custom_token}}", custom = "input" },
		function() return not scope:isCanceled() end)[1]
	local canceled = scope:isCanceled()
	scope:done()
	if canceled or not rendered then return end
	if not rendered.path then return say("The photo could not be rendered for Loomstead: " .. rendered.error) end
	local input = LrPathUtils.child(folder, "input.tif")
	if rendered.path ~= input and not LrFileUtils.move(rendered.path, input) then
		return say("The rendered photo could not be moved to " .. input .. ".")
	end

	local written, write_err = Job.write_json(LrPathUtils.child(folder, "lr-request.json"), {
		mode = "loomstead",
		source_path = photo:getRawMetadata("path"),
		input_path = input,
		output_path = "",
		edit_in = false,
	})
	if not written then return say("The job for Loomstead could not be written: " .. write_err) end

	local answer = Job.read_answer(folder, Job.run_app({ "--lr-job", folder }))
	if answer.status == "error" then return say(answer.message) end
	if answer.status ~= "ok" then return end -- cancelled, or closed without an answer

	local meta, meta_err = nil, nil
	local meta_path = Job.text_member(answer.apply, "metadata_path")
	if meta_path then
		meta, meta_err = Job.read_json(meta_path)
		if meta == nil and not meta_err then meta_err = LrPathUtils.leafName(meta_path) .. " is missing" end
	end
	local target = photo
	local output = Job.text_member(answer.apply, "output_path")
	if output then
		if LrFileUtils.exists(output) ~= "file" then
			return say("The picture Loomstead handed back is not there: " .. output)
		end
		local added
		local done = catalog:withWriteAccessDo("Add Loomstead picture", function()
			added = catalog:addPhoto(output, photo, "above")
		end, { timeout = 30 })
		if done == "aborted" or not added then
			return say("The catalogue was busy; " .. output .. " was not added to it.")
		end
		target = added
	end
	if meta_err then return say("The sky metadata could not be read: " .. meta_err) end
	if meta then
		local set, set_err = Job.set_sky_metadata(catalog, { { photo = target, meta = meta } })
		if not set then return say(set_err) end
	end
end

Job.guarded(plate_solve)
