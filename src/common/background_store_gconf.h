#pragma once
// The GConf backend of the key store (background_store.h), in builds with GConf:
// one key at a time through gconftool-2 on the shell, all of them and their
// changes through GConf's client.

#include "background_store.h"

std::optional<std::string> gconf_read_key(BackgroundKey key);
bool gconf_write_key(BackgroundKey key, const std::string &value, WriteOutput output);
bool gconf_read_values(BackgroundValues *values);
bool gconf_watch_keys(void (*changed)(void *data), void *data);
