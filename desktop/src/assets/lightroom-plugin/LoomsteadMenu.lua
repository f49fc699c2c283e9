-- Hands the selected photo to the installed Loomstead app, which plate-solves
-- it and writes the sky metadata back for Lightroom to read.
local LrApplication = import "LrApplication"
local LrDialogs = import "LrDialogs"
local LrPathUtils = import "LrPathUtils"
local LrTasks = import "LrTasks"

local function app_path()
	local home = LrPathUtils.getStandardFilePath("home")
	return LrPathUtils.child(home, "Applications/Loomstead.app/Contents/MacOS/Ondrelle")
end

local function quoted(s)
	return "'" .. string.gsub(s, "'", "'\\''") .. "'"
end

LrTasks.startAsyncTask(function()
	local photo = LrApplication.activeCatalog():getTargetPhoto()
	if not photo then
		LrDialogs.message("Loomstead", "Select a photo first.")
		return
	end
	local path = photo:getRawMetadata("path")
	local status = LrTasks.execute(quoted(app_path()) .. " " .. quoted(path))
	if status ~= 0 then
		LrDialogs.message("Loomstead", "Loomstead could not be started. Install it from its setup page.")
	end
end)
