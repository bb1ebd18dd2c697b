# Reads "start end" lines (IPv4 numbers) and prints, per line, the CIDR blocks that cover the
# range (ipaddress.summarize_address_range), then one line "MERGED s-e ..." with the union of
# all ranges as maximal runs (collapse_addresses, adjacent blocks joined).
import ipaddress
import sys

ranges = [tuple(int(v) for v in line.split()) for line in sys.stdin if line.strip()]
nets = []
for start, end in ranges:
    blocks = list(ipaddress.summarize_address_range(ipaddress.IPv4Address(start),
                                                    ipaddress.IPv4Address(end)))
    nets.extend(blocks)
    print(" ".join(f"{int(b.network_address)}/{b.prefixlen}" for b in blocks))
runs = []
for net in ipaddress.collapse_addresses(nets):
    s, e = int(net.network_address), int(net.broadcast_address)
    if runs and runs[-1][1] + 1 == s:
        runs[-1][1] = e
    else:
        runs.append([s, e])
print("MERGED " + " ".join(f"{s}-{e}" for s, e in runs))
