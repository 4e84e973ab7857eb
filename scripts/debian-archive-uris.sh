#!/usr/bin/env bash
# Prints the URIs through which this machine reaches Debian's main archive, one per line, as its
# own apt sources name them (sources.list, sources.list.d/*.list and deb822 *.sources, read by apt
# itself): a mirror, a proxying cache or a mirror+file list serves every Debian release, so another
# suite can be fetched from the same place.
#
# An archive entry is a "deb" source with the component main whose Release file says Origin and
# Label "Debian" (the security archive's Label differs). Before the first `apt-get update` there is
# no Release file: then it is the entry whose suite is the machine's own release
# (VERSION_CODENAME of /etc/os-release), which the security and updates suites are not.
# Fails with a message when the sources name no such archive.
set -euo pipefail

codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")

# REPO_URI TARGET_OF COMPONENT RELEASE ORIGIN LABEL of every Packages index of the sources; without
# --no-release-info apt lists only the sources whose Release file it holds, with its fields.
targets() {
  apt-get indextargets "$@" --format $'$(REPO_URI)\t$(TARGET_OF)\t$(COMPONENT)\t$(RELEASE)\t$(ORIGIN)\t$(LABEL)' \
    'Identifier: Packages'
}
known=$(targets)
unknown=$(targets --no-release-info)

uris=$({
  printf '%s\n' "$known" | sed 's/^/known\t/'
  printf '%s\n' "$unknown" | sed 's/^/unknown\t/'
} | awk -F'\t' -v codename="$codename" '
  $3 != "deb" || $4 != "main" || $2 ~ /^cdrom:/ { next }
  $1 == "known" {
    released[$2] = 1
    if ($6 == "Debian" && $7 == "Debian") debian[$2] = 1
    next
  }
  # the release of an entry whose Release file apt holds counts; else the suite name decides
  (($2 in released) && ($2 in debian)) || (!($2 in released) && codename != "" && $5 == codename) {
    uri = $2
    sub(/\/+$/, "", uri)
    if (!(uri in seen)) { seen[uri] = 1; print uri }
  }')

if [ -z "$uris" ]; then
  {
    echo "debian-archive-uris: this machine's apt sources name no Debian archive with the main"
    echo "  component (looked for a \"deb\" entry of Origin and Label \"Debian\", or of the suite"
    echo "  \"${codename:-?}\" before the first apt-get update) in /etc/apt/sources.list,"
    echo "  /etc/apt/sources.list.d/*.list and *.sources. Add one, run apt-get update, and retry."
  } >&2
  exit 1
fi
echo "$uris"
