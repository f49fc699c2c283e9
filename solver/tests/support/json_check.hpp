#pragma once
// Test helper: checks text with python3 -m json.tool.
#include <string>
#include <vector>

namespace sorvenna::testkit {

// True when python3 -m json.tool accepts every text (one JSON value each,
// none with a raw line feed).
bool valid_json(const std::vector<std::string>& texts);
inline bool valid_json(const std::string& text) { return valid_json(std::vector<std::string>{text}); }

// A fresh private folder under the temporary folder for one test.
std::string scratch_dir(const std::string& name);

}  // namespace sorvenna::testkit
