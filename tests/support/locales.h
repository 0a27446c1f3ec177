#pragma once
// The locales a user of each language the tests try has, made in the build
// tree (tests/support/CMakeLists.txt): programs find them through LOCPATH.

#include <string>

namespace lumara_test {

// The folder they are in: what LOCPATH must say ("" outside CTest).
std::string test_locales();

// The locale of a user who reads language (a catalog's name, "de"): the
// one made for it ("de_DE.UTF-8"); "C.UTF-8" for English, the program's own
// text. "" when none was made for that language.
std::string user_locale(const std::string &language);

}  // namespace lumara_test
