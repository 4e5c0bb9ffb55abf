// Account rows of the administration server for login tests: every class, an expired and a
// blocked account, hashes of four methods (made with `openssl passwd`), a hash followed by
// ":" and more text, a raw uninstall code holding a 0 byte, the longest kept name, and an
// account without a hash. Fields: userid|username|password|classification|ttl|dfclient|
// screensaver|profilestart|cfPassword|flags.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

inline const std::string kAccountMasterPassword = "Open-Sesame-1";
inline const std::string kAccountOtherPassword = "Other-Pass-2";
// openssl passwd -6 Open-Sesame-1
inline const std::string kAccountHashMaster =
    "$6$s6aLtQx1$USC7ngQrUPOsHxs0H/0PP8YDb.pg1.m4UeTpdTCEjAt8lJkUoIREb84/8XdSgIgNf/Qzw7QgBGnPvhPpVphqw1";
// openssl passwd -6 / -5 / -1 / -apr1 Other-Pass-2
inline const std::string kAccountHash6 =
    "$6$s6bLtQx2$mafp7.n.xW0mhheuqYf1Hz.v..wNJ0Z2cmGNewN5YgLJpj/Vx/4Tl5ZFpjSBFX5DsrCuF7YkSmaszx7mLYmQC0";
inline const std::string kAccountHash5 = "$5$s5LtQx3$9ZQI387QBAVqNV1nuKugmpABul5qwZ8K0fZFxZbP.T0";
inline const std::string kAccountHash1 = "$1$s1LtQx4$d14xPTsAlHHzESzrHmFI1.";
inline const std::string kAccountHashApr1 = "$apr1$saLtQx5$P8lHRwCWvH1eCBDS0ADw70";
// openssl passwd -6 New-Pass-3
inline const std::string kAccountNewPassword = "New-Pass-3";
inline const std::string kAccountHashNew =
    "$6$s6cLtQx6$1BS02KH23CIRUKu9uFUPcQgwWYIBZIUM.9VvBWUF1kUWxOqK2pDs/yhb.Q/f91J2tYgNiWL0vKLmhhhIbH9So/";
// The uninstall code of master1: the bytes 00 11 22 ... ff, and their Base64.
inline const std::string kAccountCodeHex = "00112233445566778899aabbccddeeff";
inline const std::string kAccountCodeBase64 = "ABEiM0RVZneImaq7zN3u/w==";

inline const std::string kAccountLongName(127, 'a');

inline const std::vector<std::string> kAccountDefaultsRows = {"3|4|dfc"};

// master1's row with another password hash.
inline std::string account_master_row(const std::string &hash)
{
    return "1|master1|" + hash + "|user|\\N|\\N|\\N|\\N|\\H:" + kAccountCodeHex;
}

inline std::vector<std::string> account_rows(const std::string &master_hash = kAccountHashMaster)
{
    return {
        account_master_row(master_hash),
        "2|old1|" + kAccountHash6 + "|user|1",
        "3|blk1|" + kAccountHash6 + "|user|\\N|\\N|\\N|\\N|\\N|xFy",
        "4|admin1|" + kAccountHash6 + "|ADMIN",
        "5|op1|" + kAccountHash6 + "|SysOp",
        "6|" + kAccountLongName + "|" + kAccountHash6 + "|user",
        "7|md5u|" + kAccountHash1 + ":extra|user",
        "8|sha256u|" + kAccountHash5 + "|user|\\N|own|7|9",
        "9|apr1u|" + kAccountHashApr1 + "|user",
        "10|nohash|\\N|user",
    };
}

inline const std::vector<std::string> kAccountGroupRows = {"1|1", "1|5"};

// Every secret of the rows: passwords and hashes, which no log, dump or output may show.
inline std::vector<std::string> account_secrets()
{
    return {kAccountMasterPassword, kAccountOtherPassword, kAccountNewPassword, kAccountHashMaster, kAccountHash6,
            kAccountHash5,          kAccountHash1,         kAccountHashApr1,    kAccountHashNew};
}

}  // namespace qxtest
