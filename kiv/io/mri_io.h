// Reading an MRI volume from a file: .vxm (vxm_io.h) and its gzip-compressed
// form .vxz, NIfTI-1 (nifti_io.h) as .nii and .nii.gz. The first four bytes
// of the content pick the format, whatever the name says; gzip content is
// decompressed whatever the name. The record and its voxels: volume.h.
#pragma once

#include <cstdio>

#include "kiv/io/volume.h"

/// Reads a volume; the name must end in .vxm or .nii (read as they are) or
/// in .vxz or .nii.gz (gzip-compressed). frame: -2 the header, scan
/// parameters and tags only (frames skipped), -1 all frames, 0..nframes-1
/// that frame. Prints "Reading <name>..." and "[done]" (more when verbose).
/// Null with the pending error set on failure; the caller frees the record
/// with kiv_mri_free. A successful read leaves no error pending.
kivMRIdata* kiv_mri_read(const char* filename, int frame, int verbose);

/// kiv_mri_read of frame 0, quiet, that also takes the integer voxels of a
/// .vxm file (type 1, which a volume of intensities never has): for a
/// segmentation, whose voxels are labels.
kivMRIdata* kiv_mri_read_labels(const char* filename);

/// Reads only the header: dimensions, nframes, type, geometry and the two
/// transformations. No voxel is read, nothing is allocated beyond the
/// record, and the rest of the file is not looked at (so neither is a
/// compressed file's checksum); no scan parameters, no tags, nvol 0. Prints
/// nothing. For a program that must judge a volume by its size before it
/// reads it. Null with the pending error set (the messages of
/// kiv_mri_read for the header) on failure.
kivMRIdata* kiv_mri_read_header(const char* filename);

/// The read of kiv_mri_read, with the same output, messages and result
/// record, except that the frames `frame` selects are read through in
/// pieces of at most 1 MiB, checked as a read checks them, and dropped:
/// nvol stays 0 and current_vol -1. For a program that needs the geometry
/// of a volume that must be whole, not its voxels: the memory taken does
/// not grow with the volume.
kivMRIdata* kiv_mri_read_dropping_voxels(const char* filename, int frame, int verbose);

/// The checks kiv_mri_read makes before reading, with its messages:
/// an accepted suffix, and a file that can be opened for reading. 0 or -1.
int kiv_mri_check_name(const char* filename);

/// The read of kiv_mri_read from an open stream positioned at the start
/// of the (uncompressed) content. Prints nothing beyond the verbose report;
/// the caller keeps the stream.
kivMRIdata* kiv_mri_read_stream(std::FILE* in, const char* filename, int frame, int verbose);
