// UniformTypeIdentifiers, as far as the bridges use it: types by identifier
// and by file-name extension, conformance, and the generic data and folder
// types.
//
// Written from Apple's reference pages for UniformTypeIdentifiers
// (UTTypeReference, init(filenameExtension:conformingTo:), isDeclared,
// UTTypeData, UTTypeFolder), not copied from any header.
// Each declaration names the reference page it comes from in the comment
// above it (a member without one is read from its class's page), and
// carries the first macOS version that page gives.
#pragma once

#include <Foundation/Foundation.h>
#include <sdk_availability.h>

ORVIK_SDK_ASSUME_NONNULL_BEGIN

// A uniform type. macOS 11.0.
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttype-swift.struct
ORVIK_SDK_MACOS(11.0)
@interface UTType : NSObject <NSCopying>
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttype-swift.struct/init(_:)
+ (nullable instancetype)typeWithIdentifier:(NSString*)identifier ORVIK_SDK_MACOS(11.0);
// The declared type of the extension that conforms to supertype; a dynamic
// type when none is declared; nothing when the arguments are not valid.
// macOS 11.0.
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttype-swift.struct/init(filenameextension:conformingto:)
+ (nullable instancetype)typeWithFilenameExtension:(NSString*)filenameExtension
                                  conformingToType:(UTType*)supertype ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttype-swift.struct/identifier
@property(readonly, copy) NSString* identifier ORVIK_SDK_MACOS(11.0);
// Whether the system declares the type; a dynamic type made for an unknown
// file-name extension is not declared. macOS 11.0.
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttype-swift.struct/isdeclared
@property(readonly, getter=isDeclared) BOOL declared ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttype-swift.struct/conforms(to:)
- (BOOL)conformsToType:(UTType*)type ORVIK_SDK_MACOS(11.0);
@end

extern "C" {
// public.data, the base type of all file contents. macOS 11.0.
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttypedata
extern UTType* const UTTypeData ORVIK_SDK_MACOS(11.0);
// public.folder, a user-browsable directory. macOS 11.0.
// https://developer.apple.com/documentation/uniformtypeidentifiers/uttypefolder
extern UTType* const UTTypeFolder ORVIK_SDK_MACOS(11.0);
}

ORVIK_SDK_ASSUME_NONNULL_END
