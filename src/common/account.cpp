/*
 * Looks for the home folder in the environment first and the password database second, then checks
 * with stat for the settings folder under it. Without an absolute home path the account counts as
 * unused.
 */
#include "account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace lumara {

std::string home_folder()
{
    const char *home = std::getenv("HOME");
    if (home && *home == '/')
        return home;
    const passwd *entry = getpwuid(getuid());
    return entry && entry->pw_dir && *entry->pw_dir == '/' ? entry->pw_dir : "";
}

bool account_used_gtk_lumara()
{
    const std::string home = home_folder();
    if (home.empty())
        return false;
    struct stat st;
    const std::string folder = home + "/" LUMARA_SETTINGS_FOLDER;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace lumara
