// Group-client module "dbclientnamerdns": client names from the reverse name of the address.
#include "dbclientnamerdns.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "dbclientname.h"
#include "groupclient_client.h"

namespace {

int dbclientnamerdns_system_name_of(const qx_ipaddr *ip, char *host, size_t size)
{
    struct sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t length;
    if (ip->family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip->addr.ip;
        length = sizeof(*sin);
    } else {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, ip->addr.ip6, 16);
        length = sizeof(*sin6);
    }
    int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&storage), length, host, static_cast<socklen_t>(size),
                         nullptr, 0, NI_NAMEREQD);
    return rc == 0 ? 0 : 1;
}

int dbclientnamerdns_system_forward_has(const char *host, const qx_ipaddr *ip)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = ip->family == AF_INET ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return 0;
    int found = 0;
    for (struct addrinfo *ai = list; ai != nullptr && found == 0; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ip->family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
            found = sin->sin_addr.s_addr == ip->addr.ip ? 1 : 0;
        } else if (ai->ai_family == AF_INET6 && ip->family != AF_INET) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr);
            found = memcmp(&sin6->sin6_addr, ip->addr.ip6, 16) == 0 ? 1 : 0;
        }
    }
    freeaddrinfo(list);
    return found;
}

const dbclientnamerdns_resolver dbclientnamerdns_system_resolver = {dbclientnamerdns_system_name_of,
                                                                    dbclientnamerdns_system_forward_has};
std::atomic<const dbclientnamerdns_resolver *> dbclientnamerdns_active_resolver{&dbclientnamerdns_system_resolver};

}  // namespace

void dbclientnamerdns_set_resolver(const dbclientnamerdns_resolver *resolver)
{
    dbclientnamerdns_active_resolver.store(resolver != nullptr ? resolver : &dbclientnamerdns_system_resolver);
}

int dbclientnamerdns_confirmed_name(const qx_ipaddr *ip, char *host, size_t size)
{
    if (ip == nullptr || host == nullptr || size == 0)
        return 1;
    const dbclientnamerdns_resolver *resolver = dbclientnamerdns_active_resolver.load();
    host[0] = '\0';
    if (resolver->name_of(ip, host, size) != 0 || host[0] == '\0')
        return 1;
    if (resolver->forward_has(host, ip) != 1) {
        host[0] = '\0';
        return 1;
    }
    return 0;
}

groupclient_module *dbclientnamerdns_module_init(void)
{
    return dbclientname_wrapper_init(DBCLIENTNAMERDNS_MODULE_NAME, dbclientnamerdns_lookup);
}

int dbclientnamerdns_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy)
{
    auto *inner = static_cast<groupclient_module *>(groupclient_module_privatedata_get(module));
    if (!inner)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    char host[DBCLIENTNAMERDNS_HOST_SIZE];
    if (dbclientnamerdns_confirmed_name(&request->request_ipaddr, host, sizeof(host)) != 0)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    char *saved = request->request_username;
    request->request_username = host;
    int rc = dbclientname_lookup(inner, request, policy);
    request->request_username = saved;
    return rc;
}
