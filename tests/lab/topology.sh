#!/usr/bin/env bash
# The lab network itself, before any program of ours runs on it: every router
# of the chain and of the branch sends Time Exceeded from its interface toward
# the source, and both destinations answer, checked by a raw-socket probe of
# the lab's own.
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
lab_init
lab_chain 4
lab_ok "the chain of four routers routes to $LAB_DST_ADDR"
lab_branch
lab_ok "the branch routes to $LAB_BRANCH_DST_ADDR through r1 and r2"
lab_finish
