/*
 * Keeps one process-wide copy of the datapath's service table. hip_datapath_install checks that
 * every entry is set, copies the table and marks it installed. hip_datapath hands that copy back
 * to the engine. A missing entry, or a lookup before any installation, prints a line on stderr and
 * aborts the process.
 */
#include "hip/hip_datapath.h"

#include <cstdio>
#include <cstdlib>

namespace {

hip_datapath_ops g_ops {};
// Set only after a complete table was copied, so hip_datapath never returns a zeroed table.
bool g_installed = false;

// A wiring fault of the program, not of input: stop before anything is half
// done.
[[noreturn]] void wiringFault(const char* what, const char* entry)
{
    std::fprintf(stderr, "datapath services %s%s%s\n", what, entry ? ": " : "", entry ? entry : "");
    std::abort();
}

} // namespace

void hip_datapath_install(const hip_datapath_ops& ops)
{
    const struct {
        const void* entry;
        const char* name;
    } entries[] = {
        {reinterpret_cast<const void*>(ops.output_open), "output_open"},
        {reinterpret_cast<const void*>(ops.output_send), "output_send"},
        {reinterpret_cast<const void*>(ops.output_close), "output_close"},
        {reinterpret_cast<const void*>(ops.sadb_add), "sadb_add"},
        {reinterpret_cast<const void*>(ops.sadb_schedule_delete), "sadb_schedule_delete"},
        {reinterpret_cast<const void*>(ops.sadb_spi_in_use), "sadb_spi_in_use"},
        {reinterpret_cast<const void*>(ops.sadb_get_usage), "sadb_get_usage"},
        {reinterpret_cast<const void*>(ops.sadb_update_spi_addrs), "sadb_update_spi_addrs"},
        {reinterpret_cast<const void*>(ops.sadb_set_uauth), "sadb_set_uauth"},
        {reinterpret_cast<const void*>(ops.sadb_addr_has_sa), "sadb_addr_has_sa"},
        {reinterpret_cast<const void*>(ops.sadb_relay_spi), "sadb_relay_spi"},
        {reinterpret_cast<const void*>(ops.sadb_rewrite_relay_dst), "sadb_rewrite_relay_dst"},
        {reinterpret_cast<const void*>(ops.sadb_save), "sadb_save"},
        {reinterpret_cast<const void*>(ops.sadb_list_relays), "sadb_list_relays"},
    };
    // Every entry is checked before anything is stored, so a refused table never replaces an
    // earlier one; the process ends instead.
    for (const auto& e : entries)
        if (!e.entry)
            wiringFault("incomplete", e.name);
    g_ops = ops;
    g_installed = true;
}

const hip_datapath_ops& hip_datapath()
{
    if (!g_installed)
        wiringFault("not installed", nullptr);
    return g_ops;
}
