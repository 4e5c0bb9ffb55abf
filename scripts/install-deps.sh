#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their real peers need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  g++ clang libclang-rt-14-dev cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev libevent-dev \
  libcurl4-openssl-dev libssl-dev libmariadb-dev libsnmp-dev libxml2-dev libpcre2-dev \
  libidn11-dev libadns1-dev libpcap-dev libnetfilter-queue-dev libnfnetlink-dev libmnl-dev libnet1-dev \
  libnuma-dev libcap-dev liburing-dev gsoap libgsoap-dev libcjson-dev libdpdk-dev libcrypt-dev \
  snmp squid c-icap libc-icap-mod-urlcheck mariadb-server mariadb-client tshark tcpreplay socat netcat-openbsd \
  curl faketime iproute2 iptables ethtool idn libxml2-utils python3 openssl python3-zeep python3-scapy dnsmasq-base bind9-dnsutils rsyslog openssh-client >/dev/null
