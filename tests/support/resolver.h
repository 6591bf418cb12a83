// Name lookups of tests never leave loopback. The resolver of the library reads its name
// servers from ns_param_dns_servers and the file ns_param_dns_resolv_conf ("/etc/resolv.conf"),
// and this machine's /etc/resolv.conf names a server elsewhere. So:
// - every test and fixture program links loopback_resolver.cpp, whose static initialiser points
//   ns_param_dns_resolv_conf at TEST_RESOLV_CONF (one server, 127.0.0.1) before main runs;
// - a program that a test starts as a process gets a private mount namespace in which
//   TEST_RESOLV_CONF is bind-mounted over /etc/resolv.conf (test_private_resolver, called in the
//   forked child before exec; GwTree::start does it). The library reads no setting from the
//   environment for this: the program runs exactly as on the gateway, it just sees another file.
#pragma once

// The loopback-only resolver file (tests/support/resolv.conf), defined by the build.
#ifndef TEST_RESOLV_CONF
#error "TEST_RESOLV_CONF must be defined by the build"
#endif

// In a forked child, before exec: a private mount namespace with file bind-mounted over
// /etc/resolv.conf (nothing to hide when that path does not exist). 0, or the error number;
// the child must then not exec the program.
int test_private_resolver(const char *file = TEST_RESOLV_CONF);
// test_private_resolver, or a line on standard error and _exit(125) when it fails.
void test_private_resolver_or_exit(const char *file = TEST_RESOLV_CONF);
