# Reads one exception text per line (pieces joined by "|") and prints, per line, the smallest
# set of CIDR blocks that covers what it opens (ipaddress.collapse_addresses), as "a.b.c.d/n"
# joined by " ": networks (dotted mask or prefix length), "a-b" ranges and single addresses.
# Pieces that ipaddress refuses add nothing.
import ipaddress
import sys

for line in sys.stdin.read().split("\n")[:-1]:
    nets = []
    for piece in line.split("|"):
        try:
            if "/" in piece:
                nets.append(ipaddress.IPv4Network(piece, strict=True))
            elif "-" in piece:
                first, last = piece.split("-", 1)
                nets.extend(ipaddress.summarize_address_range(ipaddress.IPv4Address(first),
                                                              ipaddress.IPv4Address(last)))
            else:
                nets.append(ipaddress.IPv4Network(ipaddress.IPv4Address(piece)))
        except ValueError:
            pass
    print(" ".join(str(net) for net in ipaddress.collapse_addresses(nets)))
