// The user-name rule of the group-client modules: which names a client module or a cookie may
// hand to the policy engine.
#pragma once

// 0 when the name is null or consists only of letters, digits and "#+@_.|\'=-"; 1 otherwise.
int groupclient_module_groupclient_validate_username(const char *name);
