#pragma once
#include <string>

#include "base/semver.h"

namespace zorvi::context {

struct PackageIdentity {
  std::string name;
  base::SemVer version;  // the version the application reports as its own
  std::string authors;
  std::string description;
  std::string package_name;
  bool operator==(const PackageIdentity&) const = default;
};

}  // namespace zorvi::context
