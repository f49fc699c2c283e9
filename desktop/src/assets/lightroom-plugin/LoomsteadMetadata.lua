-- The sky metadata fields the plug-in keeps on each photo, shown in the
-- Metadata panel and searchable in the Library filter.
local function text_field(id, title)
	return { id = id, title = title, dataType = "string", readOnly = true, searchable = true, browsable = true }
end

return {
	metadataFieldsForPhotos = {
		{
			id = "plateSolved",
			title = "Plate Solved",
			dataType = "enum",
			values = { { value = "yes", title = "Yes" }, { value = "no", title = "No" } },
			readOnly = true,
			searchable = true,
			browsable = true,
		},
		text_field("skyRa", "Right Ascension"),
		text_field("skyDec", "Declination"),
		text_field("fieldOfView", "Field of View"),
		text_field("pixelScale", "Pixel Scale"),
		text_field("rotation", "Rotation"),
		text_field("projection", "Projection"),
		text_field("constellations", "Constellations"),
		text_field("skyObjects", "Sky Objects"),
	},
	schemaVersion = 1,
}
