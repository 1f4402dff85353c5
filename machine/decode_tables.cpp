// The cached table directory.
#include "machine/decode_tables.h"

namespace tabula {

void refresh_table_cache(MachineState& m) {
    for (uint32_t table = 0; table < CACHED_TABLES; ++table) m.table_base[table] = read_directory_entry(m, table);
}

}  // namespace tabula
