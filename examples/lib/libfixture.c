/* A shared library for tracing its functions from the programs that load
   it (libuse at start, libdlopen by dlopen): fx_* are what 'fx_*' picks,
   fy_scale is one it passes over, fx_table is data. */
int fx_table[4] = {1, 2, 3, 4};

int fx_add(int a, int b) {
    return a + b;
}

int fx_mul(int a, int b) {
    return a * b;
}

int fx_twice(int a) {
    return fx_add(a, a);
}

int fy_scale(int a) {
    return fx_mul(a, fx_table[2]);
}
