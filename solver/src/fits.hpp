#pragma once
// FITS header cards.
#include <string>
#include <vector>

namespace sorvenna::fits {

// One header card: key, value already formatted for FITS (strings in single
// quotes), comment.
struct FitsCard {
    std::string key;
    std::string value;
    std::string comment;
};

}  // namespace sorvenna::fits
