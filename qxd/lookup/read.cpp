// Category read plug-in dispatch: the one selected plug-in (category service client or master
// database) that the categorisation walk asks and hands keys to. Selection is an atomic pointer
// so walks on worker threads see a whole table or none.
#include "read.h"

#include <atomic>

namespace {

std::atomic<const read_plugin *> read_plugin_selected{nullptr};

}  // namespace

void read_select_plugin(const read_plugin *plugin)
{
    read_plugin_selected.store(plugin, std::memory_order_release);
}

const read_plugin *read_selected_plugin(void)
{
    return read_plugin_selected.load(std::memory_order_acquire);
}

int read_lookup_url(policy_request *request)
{
    const read_plugin *plugin = read_selected_plugin();
    if (plugin == nullptr || plugin->lookup_url == nullptr)
        return 0;
    return plugin->lookup_url(request);
}

int read_add_url(URL *url)
{
    const read_plugin *plugin = read_selected_plugin();
    if (plugin == nullptr || plugin->add_url == nullptr)
        return 0;
    return plugin->add_url(url);
}
