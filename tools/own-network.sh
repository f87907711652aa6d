#!/bin/sh
# Runs a command in a network namespace of its own, which has nothing but its
# loopback interface, brought up. Every copy of runsift serves on the fixed
# ports 6060 and 4213: tests that start it run side by side when each has its
# own loopback. Needs the right to make network namespaces (root does).
exec unshare -n sh -c 'ip link set lo up && exec "$@"' own-network "$@"
