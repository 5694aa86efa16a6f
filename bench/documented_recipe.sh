# Sourced by the benchmarks that run the documented command lines as printed.
# documented_recipe NAME: the indented block printed under "<!-- recipe: NAME -->" in
# docs/many-stacks.md, as it stands there (blank lines within it kept).
documented_recipe() {
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found && !started && /^$/ { next }
        found && /^    / { started = 1; print substr($0, 5); next }
        found && started && /^$/ { print ""; next }
        found { exit }' docs/many-stacks.md
}
