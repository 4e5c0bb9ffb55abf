// Row handling shared by the address, subnet and client-name tables.
#include "groupclient_tables.h"

#include <stdlib.h>
#include <string.h>

#include "groupclient_username.h"

const char *groupclient_table_field(int count, char **fields, int index)
{
    if (fields == nullptr || index < 0 || index >= count)
        return nullptr;
    return fields[index];
}

long long groupclient_table_decimal(const char *text)
{
    if (text == nullptr)
        return 0;
    return strtoll(text, nullptr, 10);
}

int groupclient_table_username_check(const char *name)
{
    if (groupclient_module_groupclient_validate_username(name) != 0)
        return 1;
    if (name != nullptr && strlen(name) > GROUPCLIENT_TABLE_MAX_NAME)
        return 1;
    return 0;
}

void groupclient_table_optional_read(int count, char **fields, int expiry_index, int ext_stats_index,
                                     int load_time_index, groupclient_table_optional *out)
{
    out->expiry = static_cast<time_t>(groupclient_table_decimal(groupclient_table_field(count, fields, expiry_index)));
    out->ext_stats = static_cast<int>(groupclient_table_decimal(groupclient_table_field(count, fields, ext_stats_index)));
    out->load_time =
        static_cast<time_t>(groupclient_table_decimal(groupclient_table_field(count, fields, load_time_index)));
}
