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

-- How many photos one run of the app solves.
local CHUNK = 8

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

	-- The photos go to the app a few at a time: a cancel comes into effect
	-- between two runs, and what the runs before it tagged stays tagged.
	local solved, unsolved, cancelled = 0, 0, false
	local tagged_so_far = function(text)
		if solved + unsolved == 0 then return text end
		return text .. " " .. count(solved + unsolved, "photo", "photos") .. " had been tagged before and keep it."
	end
	for first = 1, #items, CHUNK do
		if scope:isCanceled() then
			cancelled = true
			break
		end
		local last = math.min(first + CHUNK - 1, #items)
		local chunk = Job.JSON.array()
		for k = first, last do chunk[#chunk + 1] = items[k] end
		local name = #items > CHUNK and string.format("lr-batch-%d", math.floor((first - 1) / CHUNK) + 1) or "lr-batch"
		local batch = LrPathUtils.child(folder, name .. ".json")
		local written, write_err = Job.write_json(batch, chunk)
		if not written then return say(tagged_so_far("The batch for Loomstead could not be written: " .. write_err)) end
		scope:setCaption(#items > CHUNK
			and string.format("Plate-solving photos %d–%d of %d…", first, last, #items)
			or "Plate-solving " .. count(#items, "photo", "photos") .. "…")
		local status = Job.run_app({ "--lr-batch", batch })
		local answer = Job.read_answer(LrPathUtils.child(folder, name .. "-job"), status)
		if answer.status == "error" then return say(tagged_so_far(answer.message)) end
		if answer.status == "cancel" then
			cancelled = true
			break
		end
		if answer.status == "none" then
			return say(tagged_so_far("Loomstead ended without an answer; no sky metadata was set."))
		end
		local results_path = Job.text_member(answer.apply, "batch_results_path")
		local results, results_err = nil, "apply.json: no batch_results_path"
		if results_path then results, results_err = Job.read_json(results_path) end
		if results and (type(results) ~= "table" or type(results.results) ~= "table") then
			results, results_err = nil, "batch-results.json: no results array"
		end
		if not results then
			return say(tagged_so_far("Loomstead's answer could not be read: "
				.. (results_err or "batch-results.json is missing")))
		end
		local entries, got_solved, got_unsolved = {}, 0, 0
		for _, res in ipairs(results.results) do
			local photo = type(res) == "table" and by_id[res.id]
			if photo then
				by_id[res.id] = nil -- one answer per photo
				if res.status == "ok" and type(res.metadata) == "table" and res.metadata.plate_solved == true then
					got_solved = got_solved + 1
					entries[#entries + 1] = { photo = photo, meta = res.metadata }
				elseif res.status == "ok" and res.plate_solved == false then
					got_unsolved = got_unsolved + 1
					entries[#entries + 1] = { photo = photo, meta = res.metadata }
				else
					failures[#failures + 1] = Job.text_member(res, "error") or "no sky metadata came back"
				end
			end
		end
		-- A photo of this run that got no answer failed; the ones left in
		-- by_id afterwards are those no run reached.
		for k = first, last do
			if by_id[items[k].id] then
				by_id[items[k].id] = nil
				failures[#failures + 1] = "no sky metadata came back"
			end
		end
		scope:setCaption("Setting the sky metadata…")
		local set, set_err = Job.set_sky_metadata(catalog, entries)
		if not set then return say(tagged_so_far(set_err)) end
		solved, unsolved = solved + got_solved, unsolved + got_unsolved
		scope:setPortionComplete(#photos + math.floor(last * #photos / #items), 2 * #photos)
	end
	-- A cancel seen once the last run had answered changed nothing any more.
	cancelled = cancelled or (#items > 0 and scope:isCanceled())
	scope:done()

	local unreached = 0
	for _ in pairs(by_id) do unreached = unreached + 1 end
	local failed = #photos - solved - unsolved - unreached
	local notes = {}
	if unsolved > 0 then notes[#notes + 1] = count(unsolved, "photo", "photos") .. " did not solve." end
	if failed > 0 then
		local why = (failures[1] or "no answer came back"):gsub("%.$", "")
		notes[#notes + 1] = count(failed, "photo", "photos") .. " failed: " .. why .. "."
	end
	if unreached > 0 then
		notes[#notes + 1] = count(unreached, "photo was", "photos were") .. " not reached before the cancel."
	end
	local summary = string.format("Tagged %d of %s with sky metadata.", solved, count(#photos, "photo", "photos"))
	if cancelled then
		summary = string.format("Cancelled: %d of %s had been tagged with sky metadata and keep it.", solved,
			count(#photos, "photo", "photos"))
	end
	LrDialogs.message(summary, #notes > 0 and table.concat(notes, " ") or nil, "info")
end

Job.guarded(tag)
