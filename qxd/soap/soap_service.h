// The SOAP service "qxd" as soapcpp2 reads it: the build generates the serializers, the request
// dispatcher, the namespace table and the WSDL from this file. Nothing compiles it directly.
// Each result type ends in "_" so that its schema type takes the name of its response element
// while the two C names stay apart.

//gsoap qx service name: qxd
//gsoap qx service namespace: urn:qxd
//gsoap qx service style: rpc
//gsoap qx service encoding: encoded

struct qx__doLookupGroupResponse_ {
    char *ipAddress;
    char *clientName;
    char *groupName;
    char *policyName;
    char *policyDenyPage;
    char *policyDefaultStatus;
    char *policyCategories;
    char *policyGlobalAllowList;
    char *policyGlobalDenyList;
};

struct qx__doLookupGroupResponse {
    struct qx__doLookupGroupResponse_ *result;
};

struct qx__doLookupURLResponse_ {
    char *categories;
    int ttl;
};

struct qx__doLookupURLResponse {
    struct qx__doLookupURLResponse_ *result;
};

// The group and group policy of a client (an address or a user name).
int qx__doLookupGroup(char *client, struct qx__doLookupGroupResponse *response);
// The categories of a URL and the lifetime of its lookup key.
int qx__doLookupURL(char *requestURL, struct qx__doLookupURLResponse *response);
// The client-filter configuration. No input part: a placeholder parameter would stop the
// dispatcher from ever calling the operation.
int qx__doQXClientGetConfig(char **buffer);
// One client-filter request; its token travels in the cookie "SECRET".
int qx__doQXClientRequest(char *requestURL, char **responseURL);
