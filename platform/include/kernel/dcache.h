// Path names of dentries.
#pragma once

#include "kernel/fault.h"
#include "kernel/fs.h"

namespace kernel {

// Writes the absolute path of `p` at the end of buf (buflen bytes, NUL
// included) and returns a pointer to its first character inside buf, or
// ERR_PTR(-ENAMETOOLONG) when it does not fit. A dentry whose d_parent is
// null or itself is a root ("/").
char *d_path(const path *p, char *buf, int buflen);

inline void path_get(const path *p) {
    if (p->dentry)
        dget(p->dentry);
}
inline void path_put(const path *p) {
    dput(p->dentry);
}

// For tests: make d_path fail. The failing call returns ERR_PTR(the error
// given to set_d_path_error, -ENAMETOOLONG unless set).
fault_point &d_path_faults();
void set_d_path_error(int err);

} // namespace kernel
