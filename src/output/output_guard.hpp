#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kalvero {

// Whether an output of this file type, when it is a file the run reads,
// would destroy it: true for regular files and block devices.
bool output_may_destroy(mode_t mode);

// Two nodes of one block device are the same device, whatever their inodes.
bool same_file(const struct stat& a, const struct stat& b);

// A file a run reads, as the outputs' guard knows it.
struct guarded_file {
  struct stat status {};
  std::string what;  // "input file", "calibration file", "limits file"
};

// Where an output goes, as the run's checks and messages name it.
struct output_place {
  std::string option;  // "-o", "--report", "--limits-report"
  std::string noun;    // "Output file", "Report file", "Limits report file"
  std::string path;    // the file named; "-": standard output
  bool given = true;   // false: standard output (or error) without the option
  bool to_standard_error = false;
  bool standard_output() const { return !to_standard_error && (path == "-" || !given); }
};

// What the output's target is now: the named file, or standard output or
// error; false where no such file exists yet.
bool output_status(const output_place& output, struct stat& status);

// The name a file would be created under when path is opened for writing:
// path itself, or where its chain of symbolic links ends (each relative to
// its link's folder) when the last one names no file yet.
std::string name_to_create(const std::string& path);

// A mount as /proc/self/mountinfo lists it; an overlay's layers, the upper
// one first.
struct mount_entry {
  std::string point;
  std::string root;  // the folder of its file system it shows
  bool overlay = false;
  std::vector<std::string> layers;
};

// The mounts, read once for all the files of a run, when a file on an
// overlay first needs them.
struct mount_table {
  bool read = false;
  std::vector<mount_entry> mounts;
};

// Adds a file the run reads to the guard's list, with, where an overlay
// mount shows it, the layer's file that holds it: that file, written by its
// own path, is the same file under another device number.
void guard_file(std::vector<guarded_file>& files, mount_table& mounts, const std::string& path,
                const struct stat& status, const std::string& what);

// Refuses an output given an empty name before anything is opened, as
// opening it would: "Error opening NOUN : No such file or directory".
void refuse_unnamed_output(const output_place& output);

// A NetCDF file is written with seeks: refused onto anything but a regular
// file (or a new name or a folder, which fail as they are opened): "A NetCDF
// file cannot be written to NAME: it is not a regular file."
void refuse_netcdf_onto_special_file(const output_place& place);

// Refuses an output that would overwrite a file the run reads, before
// anything is created: "NOUN NAME is the WHAT." ("Standard output is the
// WHAT."), for the first of files it is, by device and inode.
void refuse_output_onto(const output_place& output, const std::vector<guarded_file>& files);

// Refuses two outputs onto one file ("Output file A (-o) and report file A
// (--report) are the same file.") or both onto standard output ("Both -o and
// --report write to standard output.").
void refuse_shared_outputs(const std::vector<output_place>& outputs);

}  // namespace kalvero
