/*
 * Picks a picture and a mode out of a list of writes and hands both to pcmanfm-qt in one blocking
 * D-Bus call, or makes no call when both are empty.
 */
#include "write_pcmanfm.h"
#include "glib_holders.h"

const char kPcmanfmName[] = "org.pcmanfm.PCManFM";

bool write_pcmanfm(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                   std::string *error)
{
    // An empty argument leaves that part as it is.
    std::string picture, mode;
    // Only the key is looked at, not the schema; a later write of the same key wins.
    for (const auto &write : writes) {
        if (write.key == "wallpaper")
            picture = write.value.text;
        else if (write.key == "wallpaper-mode")
            mode = write.value.text;
    }
    if (picture.empty() && mode.empty())
        return true;
    GError *gerror = nullptr;
    // The flag keeps the bus from starting the program for this call, which waits at most 10000
    // ms.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, kPcmanfmName, "/Application", "org.pcmanfm.Application", "setWallpaper",
        g_variant_new("(ss)", picture.c_str(), mode.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &gerror);
    if (!reply) {
        GErrorPtr owner(gerror);
        *error = std::string("pcmanfm-qt: setWallpaper: ") + gerror->message;
        return false;
    }
    g_variant_unref(reply);
    return true;
}
