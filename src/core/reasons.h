/*
 * Constant texts that say which field of a GIF could not be read, or which value was refused, laid
 * out along the file: header, logical screen and its colour table, block start, extensions, image.
 * A text names the place as well as the field, so the same kind of byte missing in two places
 * reads differently. Whole-buffer and streamed parses promise identical error texts, so rewording
 * one here changes what callers of both see. Being `inline`, each constant is one object shared by
 * the sources that include the header.
 */
#pragma once

// Every reason text the parser can fail with, in the order in which a file can meet them.
namespace gif::reason {

inline constexpr const char* kSignatureMissing =
    "Unable to get file signature, the file is corrupted";
// Ends in a space because it is only the start of a message: the rejected signature has to be
// appended.
inline constexpr const char* kInvalidSignaturePrefix = "Invalid file signature, got ";
inline constexpr const char* kVersionMissing =
    "Unable to get file's version, the file is corrupted";

inline constexpr const char* kLsdWidthMissing =
    "Unable to get gif width in handle_logical_screen_descriptor, the file is corrupted";
// Example: an input of 8 bytes holds the signature (3), the version (3) and the width (2), so the
// height is the first field it lacks.
inline constexpr const char* kLsdHeightMissing =
    "Unable to get gif height in handle_logical_screen_descriptor, the file is corrupted";
inline constexpr const char* kLsdPackedFieldMissing =
    "Unable to get packed_field in handle_logical_screen_descriptor, the file is corrupted";
inline constexpr const char* kLsdBackgroundMissing =
    "Unable to get background_color_index in handle_logical_screen_descriptor, the file is "
    "corrupted";
inline constexpr const char* kLsdAspectRatioMissing =
    "Unable to get pixel_aspect_ratio in handle_logical_screen_descriptor, the file is corrupted";
// The three colour texts here are for the global table; an image's own table has a separate set
// below. A table cut after 4 bytes holds one whole colour and a red, so green is what is missing.
inline constexpr const char* kLsdRedMissing =
    "Unable to get red in handle_logical_screen_descriptor, the file is corrupted";
inline constexpr const char* kLsdGreenMissing =
    "Unable to get green in handle_logical_screen_descriptor, the file is corrupted";
inline constexpr const char* kLsdBlueMissing =
    "Unable to get blue in handle_logical_screen_descriptor, the file is corrupted";

// Also fits a file that ends after a complete block but without its trailer, since the trailer
// stands where an introducer would.
inline constexpr const char* kIntroducerMissing = "Unable to get introducer, the file is corrupted";
inline constexpr const char* kLabelMissing = "Unable to get label, the file is corrupted";

inline constexpr const char* kGceByteSizeMissing =
    "Unable to get byte_size in handle_graphic_control_extension, the file is corrupted";
inline constexpr const char* kGcePackedFieldMissing =
    "Unable to get packed_field in handle_graphic_control_extension, the file is corrupted";
inline constexpr const char* kGceDelayTimeMissing =
    "Unable to get delay_time in handle_graphic_control_extension, the file is corrupted";
// Example: with 4 bytes left after the label, the size, the packed field and the two delay bytes
// are there, and this index is the first field lacking.
inline constexpr const char* kGceTransparentIndexMissing =
    "Unable to get transparent_color_index in handle_graphic_control_extension, the file is "
    "corrupted";
inline constexpr const char* kGceBlockTerminatorMissing =
    "Unable to get block_terminator in handle_graphic_control_extension, the file is corrupted";

inline constexpr const char* kPlainTextBlockSizeMissing =
    "Unable to get block_size in handle_plain_text_extension, the file is corrupted";
inline constexpr const char* kApplicationBlockSizeMissing =
    "Unable to get block_size in handle_application_extension, the file is corrupted";
inline constexpr const char* kApplicationMissing =
    "Unable to get application in handle_application_extension, the file is corrupted";
// The second unfinished message: the cause goes after the colon and space.
inline constexpr const char* kApplicationInvalidPrefix = "Attempt to get application failed: ";
// For sub-block chains that are passed over; a count missing from an image's data has its own text
// below.
inline constexpr const char* kSkipCountMissing =
    "Unable to get data_sub_blocks_count in skip, the file is corrupted";

inline constexpr const char* kImageLeftMissing =
    "Unable to get image_left in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageTopMissing =
    "Unable to get image_top in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageWidthMissing =
    "Unable to get image_width in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageHeightMissing =
    "Unable to get image_height in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImagePackedFieldMissing =
    "Unable to get packed_field in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageRedMissing =
    "Unable to get red in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageGreenMissing =
    "Unable to get green in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageBlueMissing =
    "Unable to get blue in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kMinCodeSizeMissing =
    "Unable to get lzw_minimum_code_size in handle_image_descriptor, the file is corrupted";
inline constexpr const char* kImageSubBlockCountMissing =
    "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is corrupted";
// Differs from the count's text: here the count was read but its payload falls short, as with a
// count of 5 and 3 bytes left.
inline constexpr const char* kImageSubBlockMissing =
    "Unable to get block in handle_image_descriptor, the file is corrupted";

}  // namespace gif::reason
