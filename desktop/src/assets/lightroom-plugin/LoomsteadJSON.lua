-- JSON for the files the plug-in shares with the Loomstead app. Decoding is
-- strict: a file that is cut short, not UTF-8 or not JSON gives a message
-- naming the byte where it goes wrong, never a Lua error. Written for the
-- host's Lua 5.1 (no utf8 library, no bit operators).
local M = {}

-- JSON's null, distinct from an absent member.
M.null = setmetatable({}, { __tostring = function() return "null" end })

local array_mark = {}

-- Marks a table to be written as a JSON array (an empty one included).
function M.array(t)
	return setmetatable(t or {}, array_mark)
end

-- The position of the first byte that does not start a well-formed UTF-8
-- sequence, or nil when the whole text is UTF-8.
function M.utf8_error_at(s)
	local i, n = 1, #s
	while i <= n do
		local c = s:byte(i)
		if c < 0x80 then
			i = i + 1
		else
			local len, cp, min
			if c >= 0xC2 and c <= 0xDF then len, cp, min = 2, c - 0xC0, 0x80
			elseif c >= 0xE0 and c <= 0xEF then len, cp, min = 3, c - 0xE0, 0x800
			elseif c >= 0xF0 and c <= 0xF4 then len, cp, min = 4, c - 0xF0, 0x10000
			else return i end
			for k = 1, len - 1 do
				local b = s:byte(i + k)
				if not b or b < 0x80 or b > 0xBF then return i end
				cp = cp * 64 + (b - 0x80)
			end
			if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then return i end
			i = i + len
		end
	end
	return nil
end

local function utf8_char(cp)
	if cp < 0x80 then return string.char(cp) end
	if cp < 0x800 then return string.char(0xC0 + math.floor(cp / 64), 0x80 + cp % 64) end
	if cp < 0x10000 then
		return string.char(0xE0 + math.floor(cp / 4096), 0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
	end
	return string.char(0xF0 + math.floor(cp / 262144), 0x80 + math.floor(cp / 4096) % 64,
		0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
end

---------------------------------------------------------------- decoding

local MAX_DEPTH = 200

local function fail(i, what)
	error({ json = string.format("byte %d: %s", i, what) }, 0)
end

local function expected(s, i, what)
	if i > #s then fail(i, "cut short, " .. what .. " expected") end
	fail(i, what .. " expected")
end

local function skip_space(s, i)
	local _, e = s:find("^[ \t\r\n]*", i)
	return e + 1
end

local simple_escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function hex4(s, i)
	local h = s:sub(i, i + 3)
	if not h:find("^%x%x%x%x$") then expected(s, i, "four hex digits") end
	return tonumber(h, 16)
end

local function decode_string(s, i)
	local out, j = {}, i + 1
	while true do
		local c = s:byte(j)
		if not c then fail(j, "cut short inside a text") end
		if c == 34 then -- "
			return table.concat(out), j + 1
		elseif c == 92 then -- backslash
			local e = s:sub(j + 1, j + 1)
			if simple_escapes[e] then
				out[#out + 1] = simple_escapes[e]
				j = j + 2
			elseif e == "u" then
				local cp = hex4(s, j + 2)
				j = j + 6
				if cp >= 0xD800 and cp <= 0xDBFF then
					if s:sub(j, j + 1) ~= "\\u" then fail(j, "a lone surrogate") end
					local low = hex4(s, j + 2)
					if low < 0xDC00 or low > 0xDFFF then fail(j, "a lone surrogate") end
					cp = 0x10000 + (cp - 0xD800) * 1024 + (low - 0xDC00)
					j = j + 6
				elseif cp >= 0xDC00 and cp <= 0xDFFF then
					fail(j - 6, "a lone surrogate")
				end
				out[#out + 1] = utf8_char(cp)
			else
				expected(s, j + 1, "an escape")
			end
		elseif c < 32 then
			fail(j, "a control character inside a text")
		else
			local _, e = s:find('^[^"\\%c]+', j)
			e = e or j
			out[#out + 1] = s:sub(j, e)
			j = e + 1
		end
	end
end

local function decode_number(s, i)
	local j = i
	if s:sub(j, j) == "-" then j = j + 1 end
	local c = s:sub(j, j)
	if c == "0" then
		j = j + 1
	elseif c:find("^[1-9]$") then
		local _, e = s:find("^%d+", j)
		j = e + 1
	else
		expected(s, j, "a digit")
	end
	if s:sub(j, j) == "." then
		local _, e = s:find("^%d+", j + 1)
		if not e then expected(s, j + 1, "a digit") end
		j = e + 1
	end
	if s:sub(j, j):find("^[eE]$") then
		j = j + 1
		if s:sub(j, j):find("^[+-]$") then j = j + 1 end
		local _, e = s:find("^%d+", j)
		if not e then expected(s, j, "a digit") end
		j = e + 1
	end
	return tonumber(s:sub(i, j - 1)), j
end

local decode_value

local function decode_array(s, i, depth)
	local out, j = M.array(), skip_space(s, i + 1)
	if s:sub(j, j) == "]" then return out, j + 1 end
	while true do
		local v
		v, j = decode_value(s, j, depth + 1)
		out[#out + 1] = v
		j = skip_space(s, j)
		local c = s:sub(j, j)
		if c == "]" then return out, j + 1 end
		if c ~= "," then expected(s, j, "',' or ']'") end
		j = skip_space(s, j + 1)
	end
end

local function decode_object(s, i, depth)
	local out, j = {}, skip_space(s, i + 1)
	if s:sub(j, j) == "}" then return out, j + 1 end
	while true do
		if s:sub(j, j) ~= '"' then expected(s, j, "a member name") end
		local key
		key, j = decode_string(s, j)
		j = skip_space(s, j)
		if s:sub(j, j) ~= ":" then expected(s, j, "':'") end
		local v
		v, j = decode_value(s, skip_space(s, j + 1), depth + 1)
		out[key] = v
		j = skip_space(s, j)
		local c = s:sub(j, j)
		if c == "}" then return out, j + 1 end
		if c ~= "," then expected(s, j, "',' or '}'") end
		j = skip_space(s, j + 1)
	end
end

local literals = { ["true"] = true, ["false"] = false, null = M.null }

decode_value = function(s, i, depth)
	if depth > MAX_DEPTH then fail(i, "nested too deep") end
	local c = s:sub(i, i)
	if c == "{" then return decode_object(s, i, depth) end
	if c == "[" then return decode_array(s, i, depth) end
	if c == '"' then return decode_string(s, i) end
	if c == "-" or c:find("^%d$") then return decode_number(s, i) end
	for word, v in pairs(literals) do
		if s:sub(i, i + #word - 1) == word then return v, i + #word end
		if i + #word - 1 > #s and word:sub(1, #s - i + 1) == s:sub(i) then fail(i, "cut short inside " .. word) end
	end
	expected(s, i, "a value")
end

-- The value of a JSON text, or nil and a message ("not valid JSON (...)").
function M.decode(s)
	if type(s) ~= "string" then return nil, "not a text" end
	if s:find("^[ \t\r\n]*$") then return nil, "empty" end
	local bad = M.utf8_error_at(s)
	if bad then return nil, string.format("not UTF-8 text (byte %d)", bad) end
	local ok, v, j = pcall(function()
		local value, after = decode_value(s, skip_space(s, 1), 0)
		after = skip_space(s, after)
		if after <= #s then fail(after, "more after the value") end
		return value, after
	end)
	if ok then return v end
	if type(v) == "table" and v.json then return nil, "not valid JSON (" .. v.json .. ")" end
	error(v, 0)
end

---------------------------------------------------------------- encoding

local function encode_string(s)
	local bad = M.utf8_error_at(s)
	if bad then error(string.format("text is not UTF-8 (byte %d): %s", bad, s), 0) end
	return '"' .. s:gsub('[%c"\\]', function(c)
		if c == '"' then return '\\"' end
		if c == "\\" then return "\\\\" end
		if c == "\n" then return "\\n" end
		if c == "\t" then return "\\t" end
		return string.format("\\u%04x", c:byte())
	end) .. '"'
end

local encode_value

local function encode_table(t, indent)
	local inner = indent .. "  "
	local parts = {}
	if getmetatable(t) == array_mark then
		for _, v in ipairs(t) do parts[#parts + 1] = inner .. encode_value(v, inner) end
		if #parts == 0 then return "[]" end
		return "[\n" .. table.concat(parts, ",\n") .. "\n" .. indent .. "]"
	end
	local keys = {}
	for k in pairs(t) do
		if type(k) ~= "string" then error("a member name that is not a text", 0) end
		keys[#keys + 1] = k
	end
	table.sort(keys)
	for _, k in ipairs(keys) do parts[#parts + 1] = inner .. encode_string(k) .. ": " .. encode_value(t[k], inner) end
	if #parts == 0 then return "{}" end
	return "{\n" .. table.concat(parts, ",\n") .. "\n" .. indent .. "}"
end

encode_value = function(v, indent)
	local kind = type(v)
	if v == M.null then return "null" end
	if kind == "string" then return encode_string(v) end
	if kind == "boolean" then return v and "true" or "false" end
	if kind == "number" then
		if v ~= v or v == math.huge or v == -math.huge then error("a number JSON cannot hold", 0) end
		if v == math.floor(v) and math.abs(v) < 2 ^ 53 then return string.format("%d", v) end
		return string.format("%.17g", v)
	end
	if kind == "table" then return encode_table(v, indent) end
	error("a " .. kind .. " JSON cannot hold", 0)
end

-- The value as JSON text (two blanks of indentation, members sorted), or nil
-- and a message when it holds what JSON cannot (a text that is not UTF-8).
function M.encode(v)
	local ok, text = pcall(encode_value, v, "")
	if ok then return text end
	return nil, text
end

return M
