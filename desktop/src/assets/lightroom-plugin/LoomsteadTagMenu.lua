-- Tag Sky Metadata with Loomstead: the selected photos, rendered as full-size
-- JPEGs into a job folder of their own, are plate-solved by the app without a
-- window in one batch; every photo that solves gets its sky position, field
-- and objects, and one dialog sums up what was tagged.
local LrApplication = import "LrApplication"
local LrDialogs = import "LrDialogs"
local LrPathUtils = import "LrPathUtils"
local LrProgressScope = import "LrProgressScope"

local Job = require "LoomsteadJob"

local say = Job.say

local function count(n, one, many)
	return string.format("%d %s", n, n == 1 and one or many)
end

local function tag(context)
	local catalog = LrApplication.activeCatalog()
	local photos = catalog:getTargetPhotos()
	if #photos == 0 then
		LrDialogs.message(Job.TITLE, "Select a photo first.")
		return
	end
	if not Job.app_installed() then return say(Job.NOT_STARTED) end
	local folder, err = Job.make_job_folder(context)
	if not folder then return say(err) end

	local scope = LrProgressScope { title = "Tagging sky metadata with Loomstead", functionContext = context }
	scope:setCaption("Rendering the photos…")
	local rendered = Job.render(photos, folder, Job.JPEG, { pattern = "{{image_name}}" }, function(i, n)
		scope:setPortionComplete(i, 2 * n)
		return not scope:isCanceled()
	end)
	if scope:isCanceled() then return end

	local items, by_id, failures = Job.JSON.array(), {}, {}
	for _, r in ipairs(rendered) do
		if r.path then
			local id = tostring(r.photo.localIdentifier)
			items[#items + 1] = { id = id, input_path = r.path, source_path = r.photo:getRawMetadata("path") }
			by_id[id] = r.photo
		else
			failures[#failures + 1] = "could not be rendered: " .. r.error
		end
	end

	local solved, unsolved, entries, cancelled = 0, 0, {}, false
	if #items > 0 then
		local batch = LrPathUtils.child(folder, "lr-batch.json")
		local written, write_err = Job.write_json(batch, items)
		if not written then return say("The batch for Loomstead could not be written: " .. write_err) end
		scope:setCaption("Plate-solving " .. count(#items, "photo", "photos") .. "…")
		local status = Job.run_app({ "--lr-batch", batch })
		-- A cancel while the app ran comes into effect once it has answered:
		-- what it solved by then is kept and the summary says so.
		cancelled = scope:isCanceled()
		local answer = Job.read_answer(LrPathUtils.child(folder, "lr-batch-job"), status)
		if answer.status == "error" then return say(answer.message) end
		if answer.status == "cancel" then return end
		if answer.status == "none" then return say("Loomstead ended without an answer; no sky metadata was set.") end
		local results_path = Job.text_member(answer.apply, "batch_results_path")
		local results, results_err = nil, "apply.json: no batch_results_path"
		if results_path then results, results_err = Job.read_json(results_path) end
		if results and (type(results) ~= "table" or type(results.results) ~= "table") then
			results, results_err = nil, "batch-results.json: no results array"
		end
		if not results then
			return say("Loomstead's answer could not be read: " .. (results_err or "batch-results.json is missing"))
		end
		for _, res in ipairs(results.results) do
			local photo = type(res) == "table" and by_id[res.id]
			if photo then
				by_id[res.id] = nil -- one answer per photo
				if res.status == "ok" and type(res.metadata) == "table" and res.metadata.plate_solved == true then
					solved = solved + 1
					entries[#entries + 1] = { photo = photo, meta = res.metadata }
				elseif res.status == "ok" and res.plate_solved == false then
					unsolved = unsolved + 1
					entries[#entries + 1] = { photo = photo, meta = res.metadata }
				else
					failures[#failures + 1] = Job.text_member(res, "error") or "no sky metadata came back"
				end
			end
		end
		scope:setCaption("Setting the sky metadata…")
		local set, set_err = Job.set_sky_metadata(catalog, entries)
		if not set then return say(set_err) end
	end
	scope:done()

	local failed = #photos - solved - unsolved
	local notes = {}
	if unsolved > 0 then notes[#notes + 1] = count(unsolved, "photo", "photos") .. " did not solve." end
	if failed > 0 then
		local why = (failures[1] or "no answer came back"):gsub("%.$", "")
		notes[#notes + 1] = count(failed, "photo", "photos") .. " failed: " .. why .. "."
	end
	local summary = string.format("Tagged %d of %s with sky metadata.", solved, count(#photos, "photo", "photos"))
	if cancelled then
		summary = string.format("Cancelled: %d of %s had been tagged with sky metadata and keep it.", solved,
			count(#photos, "photo", "photos"))
	end
	LrDialogs.message(summary, #notes > 0 and table.concat(notes, " ") or nil, "info")
end

Job.guarded(tag)
