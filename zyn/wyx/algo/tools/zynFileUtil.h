// Directory helpers of the replay program: the CSV directory given on its
// command line is created here, one path component at most.
#pragma once

#include <string>

namespace ZynFileUtil {

// True for "/" only.
bool IsRootDir(const std::string& dir);
// True when the absolute path names one component directly under the root
// ("/a" or "/a/"), the root existing.
bool ParentIsRoot(const std::string& dir);
// Makes sure the absolute directory exists, creating its last component
// only (its parent must exist and be a directory). Slashes at the end are
// taken away first ("/a/b/" is "/a/b"). alreadyExists (when given) tells whether the
// directory was there before, or was made by someone else meanwhile.
bool CreateOneDirectory(const std::string& dir, bool* alreadyExists = nullptr);

} // namespace ZynFileUtil
