# copy_tree SOURCE DEST: the files of the work tree that git tracks or would track (not
# the ignored ones, such as build/), as they stand, copied to DEST. Sourced by the stages
# that build in a copy: a package build writes into the tree it builds.
copy_tree() {
  local source=$1 dest=$2
  mkdir -p "$dest"
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -P -t "$dest")
}
