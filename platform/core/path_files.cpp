/*
 * Hands out one file object per path string, creating it on first request and returning the same
 * one afterwards. Each path component gets a dentry linked to its parent, and paths with a common
 * prefix share those dentries.
 */
#include "kernel/path_files.h"

namespace kernel {

path_files::path_files() : root_(new dentry) {
    root_->d_name_str.assign(1, '/');
    // d_name points into d_name_str, which must not change afterwards.
    root_->d_name = {root_->d_name_str.c_str(), 1};
    root_->d_parent = root_;
}

path_files::~path_files() {
    // Files point at dentries, so they are destroyed first.
    files_.clear();
    for (auto &kv : dentries_)
        delete kv.second;
    delete root_;
}

file *path_files::get(const std::string &path) {
    table_guard g(lock_);
    auto &f = files_[path];
    if (f)
        return f.get();
    dentry *parent = root_;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        std::string name = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty())
            continue;
        // Keyed by the prefix so far: "/a/b" uses "/a", then "/a/b".
        dentry *&d = dentries_[path.substr(0, slash)];
        if (!d) {
            d = new dentry;
            d->d_name_str = name;
            d->d_name = {d->d_name_str.c_str(), unsigned(name.size())};
            d->d_parent = parent;
        }
        parent = d;
    }
    f = std::make_unique<file>();
    f->f_dentry = parent;
    f->f_path.dentry = parent;
    return f.get();
}

} // namespace kernel
