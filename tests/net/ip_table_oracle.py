#!/usr/bin/env python3
"""Expected CIDR lists of the range-table tests, computed with the standard ipaddress module.

Input, per case: a line "v4" or "v6", a line "A <start-end>...", a line "B <start-end>...".
Output, per case: "cidr" and the CIDR blocks of A, then "diff" and those of A minus B.
Two rules of the tables are applied on top: the whole space is written as two /1 blocks, and
the lone address 0.0.0.0 (or ::) is never kept.
"""
import ipaddress
import socket
import sys


def networks(line):
    out = []
    for item in line.split()[1:]:
        start, end = item.split("-")
        out.extend(ipaddress.summarize_address_range(ipaddress.ip_address(start),
                                                     ipaddress.ip_address(end)))
    return list(ipaddress.collapse_addresses(out))


def subtract(nets, cuts):
    for cut in cuts:
        kept = []
        for net in nets:
            if net.subnet_of(cut):
                continue
            if cut.subnet_of(net):
                kept.extend(net.address_exclude(cut))
            else:
                kept.append(net)
        nets = kept
    return list(ipaddress.collapse_addresses(nets))


def table_rules(nets, version):
    zero = ipaddress.ip_network("0.0.0.0/32" if version == 4 else "::/128")
    whole = ipaddress.ip_network("0.0.0.0/0" if version == 4 else "::/0")
    nets = [n for n in nets if n != zero]
    if nets == [whole]:
        nets = list(whole.subnets(prefixlen_diff=1))
    return nets


def text(net):
    """The C library's own address text, as the tables print it."""
    if net.version == 4:
        return str(net)
    return "%s/%d" % (socket.inet_ntop(socket.AF_INET6, net.network_address.packed), net.prefixlen)


def main():
    lines = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    out = []
    for i in range(0, len(lines), 3):
        version = 4 if lines[i] == "v4" else 6
        a = networks(lines[i + 1])
        b = networks(lines[i + 2])
        out.append("cidr")
        out.extend(text(n) for n in table_rules(a, version))
        out.append("diff")
        out.extend(text(n) for n in table_rules(subtract(a, b), version))
    sys.stdout.write("".join(line + "\n" for line in out))


main()
