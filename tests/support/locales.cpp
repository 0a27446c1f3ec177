/*
 * Picks the locale for a language by scanning the folder that the environment names.
 */
#include "locales.h"

#include "files.h"

#include <cstdlib>

namespace lumara_test {

std::string test_locales()
{
    const char *dir = getenv("LUMARA_TEST_LOCALES");
    return dir ? dir : "";
}

std::string user_locale(const std::string &language)
{
    if (language == "en")
        return "C.UTF-8";
    const std::string dir = test_locales();
    if (dir.empty())
        return "";
    const std::string prefix = language + "_", suffix = ".UTF-8";
    for (const std::string &name : list_dir(dir)) {
        // The strict size test wants something between prefix and suffix: for "de", de_DE.UTF-8
        // has 11 characters against 3 + 6.
        if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name;
    }
    return "";
}

}  // namespace lumara_test
