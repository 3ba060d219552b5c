// Files of absolute paths, each with its chain of dentries up to "/", made
// on first use and kept until the table goes: what a world hands out as
// the vm_file of a region (its d_path names the path again).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/fs.h"

namespace kernel {

class path_files {
  public:
    path_files();
    ~path_files();
    path_files(const path_files &) = delete;
    path_files &operator=(const path_files &) = delete;

    // The file of `path` (absolute); the same path gives the same file.
    file *get(const std::string &path);

  private:
    std::mutex lock_; // guards everything below
    dentry *root_;
    std::map<std::string, dentry *> dentries_;
    std::map<std::string, std::unique_ptr<file>> files_;
};

} // namespace kernel
