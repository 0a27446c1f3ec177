/*
 * Applies a list of settings through GSettings, checking each against the installed schemas first,
 * since GLib aborts the program on an unknown schema or key. Neighbouring writes of one schema
 * share a settings object, whose changes are held back and applied together. An entry that fails a
 * check is reported and skipped while the rest go on.
 */
#include "write_gsettings.h"
#include "glib_holders.h"

#include <gio/gio.h>

namespace {

struct SchemaDeleter {
    void operator()(GSettingsSchema *s) const { g_settings_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;

struct SchemaKeyDeleter {
    void operator()(GSettingsSchemaKey *k) const { g_settings_schema_key_unref(k); }
};
using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, SchemaKeyDeleter>;

// Null when the system has no schemas at all or lacks this one. TRUE extends the search to the
// parent sources.
SchemaPtr lookup_schema(const char *schema)
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    return SchemaPtr(g_settings_schema_source_lookup(source, schema, TRUE));
}

// The result is a floating reference, which the caller has to sink.
GVariant *to_variant(const DesktopValue &value)
{
    switch (value.type) {
    case DesktopValue::Type::String: return g_variant_new_string(value.text.c_str());
    case DesktopValue::Type::Int: return g_variant_new_int32(value.number);
    case DesktopValue::Type::Boolean: return g_variant_new_boolean(value.flag);
    case DesktopValue::Type::Doubles:
        return g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, value.doubles.data(),
                                         value.doubles.size(), sizeof(double));
    }
    return nullptr;
}

}  // namespace

bool gsettings_schema_installed(const char *schema)
{
    return lookup_schema(schema) != nullptr;
}

void write_gsettings(const std::vector<DesktopWrite> &writes, std::vector<std::string> *problems)
{
    size_t i = 0;
    while (i < writes.size()) {
        const std::string &schema_id = writes[i].schema;
        size_t end = i;
        // Only adjacent writes are grouped: schemas A, A, B, A make three batches, which keeps the
        // given order.
        while (end < writes.size() && writes[end].schema == schema_id)
            ++end;
        SchemaPtr schema = lookup_schema(schema_id.c_str());
        if (!schema) {
            problems->push_back("GSettings schema " + schema_id + " is not installed");
            // Jumps past the whole run, so a missing schema is reported once and not for each of
            // its keys.
            i = end;
            continue;
        }
        GObj<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
        g_settings_delay(settings.get());
        for (; i < end; ++i) {
            const DesktopWrite &write = writes[i];
            if (!g_settings_schema_has_key(schema.get(), write.key.c_str())) {
                problems->push_back(schema_id + " has no key " + write.key);
                continue;
            }
            SchemaKeyPtr key(g_settings_schema_get_key(schema.get(), write.key.c_str()));
            // Sinking makes the reference ours, so the one unref below fits both the rejected and
            // the stored value.
            GVariant *value = g_variant_ref_sink(to_variant(write.value));
            // The type is tested first because the range check may only be given a value of the
            // key's own type.
            if (!g_variant_is_of_type(value, g_settings_schema_key_get_value_type(key.get())) ||
                !g_settings_schema_key_range_check(key.get(), value))
                problems->push_back(schema_id + " " + write.key + " does not take " +
                                    write.value.to_string());
            else
                g_settings_set_value(settings.get(), write.key.c_str(), value);
            g_variant_unref(value);
        }
        g_settings_apply(settings.get());
    }
    g_settings_sync();
}
