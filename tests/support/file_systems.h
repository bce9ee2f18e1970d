// File systems of the tests' own, where the system lets them mount one.
#pragma once

#include <sys/mount.h>

#include <string>

#include "support/test_support.h"

// A small file system of its own, where the system lets the tests mount one.
class small_file_system {
  public:
    small_file_system(const fs::path& at, uint64_t bytes) : at_(at) {
        fs::create_directory(at);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_file_system() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_;
};

