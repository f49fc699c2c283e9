/*
 * Writes the texts one per line to a scratch file and takes the exit status of Python's JSON tool
 * as the verdict.
 */
#include "json_check.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace sorvenna::testkit {

std::string scratch_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("sorvenna-test-" + std::to_string(::getpid()) + "-" + name);
    // A second call with the same name in one process empties the earlier folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

bool valid_json(const std::vector<std::string>& texts) {
    static int counter = 0;
    const auto path = std::filesystem::path(scratch_dir("json")) / ("t" + std::to_string(counter++) + ".json");
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& t : texts) {
            // A line feed would split one text into two JSON lines.
            if (t.find('\n') != std::string::npos) return false;
            out << t << '\n';
        }
    }
    const std::string cmd = "python3 -m json.tool --json-lines '" + path.string() + "' >/dev/null 2>&1";
    // A python3 that cannot be run also yields false.
    return std::system(cmd.c_str()) == 0;
}

}  // namespace sorvenna::testkit
