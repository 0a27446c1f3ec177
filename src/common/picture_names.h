#pragma once

// The names the programs give the pictures they keep, and which files of a
// folder are theirs to prune. Users' folders hold these names already: they
// stay exactly as they are.

#include <string>
#include <vector>

// gtk-lumara's store: "lumara_wallpaper<seconds>.jpg", downloaded first to
// ".lumara_wallpaper<seconds>.jpg.part" beside it.
std::string window_picture_name(long seconds);
std::string window_partial_name(const std::string &name);
bool is_window_picture_name(const std::string &name);

// lumara-desktop's fresh names for a picture given to a desktop:
// "wallpaper-<id>-<n><ext>", ext empty or a dot and 1 to 5 letters or digits.
std::string fresh_picture_name(long long id, unsigned n, const std::string &ext);
bool is_fresh_picture_name(const std::string &name);

enum class OwnPictures { WindowStore, BridgeCopies };

bool is_own_picture_name(OwnPictures owner, const std::string &name);

// Of names (file names in folder), owner's pictures that keep (full paths)
// does not name: all that is ever pruned.
std::vector<std::string> pictures_to_prune(OwnPictures owner, const std::string &folder,
                                           const std::vector<std::string> &names,
                                           const std::vector<std::string> &keep);
