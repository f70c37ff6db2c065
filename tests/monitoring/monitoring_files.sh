#!/usr/bin/env bash
# What a monitoring team installs, checked by the tools that will read it:
# promtool on the scrape configuration and the alert rules (and the rules'
# unit tests), systemd-analyze on the units. Exit 77 (skipped) when promtool
# is missing; the units are skipped, with the reason, where systemd-analyze
# cannot run.
#   monitoring_files.sh MONITORING_DIR BIN_DIR
set -euo pipefail
dir=$1 bin=$2
command -v promtool >/dev/null || { echo "promtool is not installed (scripts/setup test)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# promtool reads the rule file named in the configuration beside it.
cp "$dir"/prometheus.yml "$dir"/sonaria-alerts.yml "$dir"/sonaria-alerts.test.yml "$work"/
(cd "$work" && promtool check config prometheus.yml && promtool check rules sonaria-alerts.yml &&
  promtool test rules sonaria-alerts.test.yml)

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze verify skipped: systemd-analyze is not installed"
  exit 0
fi
# The units as installed, with the programs from this build and an instance.
for unit in sonaria-check@.service sonaria-check@.timer sonaria-probe.service; do
  name=${unit/@./@venue7.}
  sed "s|/usr/bin/sonaria|$bin/sonaria|g" "$dir/$unit" > "$work/$name"
done
if out=$(systemd-analyze verify --man=no "$work"/sonaria-check@venue7.service "$work"/sonaria-check@venue7.timer \
         "$work"/sonaria-probe.service 2>&1); then
  echo "systemd-analyze verify: the units are good"
elif grep -qiE 'Failed to (connect|initialize|setup)|No such file or directory.*(bus|private)|not been booted' <<<"$out"; then
  echo "systemd-analyze verify skipped: it cannot run here ($out)"
else
  echo "$out" >&2
  exit 1
fi
