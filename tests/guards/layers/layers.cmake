# A layer map with faults for the layering guard's own test: app/a and app/b link each
# other, app/c links app/a only (outside the cycle), app/a/tool sits inside app/a.
set(LAYER_FOLDERS "app/a;app/a/tool;app/b;app/c")
set("LAYER_DEPS_app/a" "app/a;app/b")
set("LAYER_DEPS_app/a/tool" "app/a")
set("LAYER_DEPS_app/b" "app/a")
set("LAYER_DEPS_app/c" "app/a")
