// The sorvenna executable: the run wired to the real modules.
#include <iostream>
#include <string>
#include <vector>

#include "huge_page_new.hpp"
#include "neighbours.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    sorvenna::Neighbours real;
    return sorvenna::run(args, real, std::cout, std::cerr);
}
