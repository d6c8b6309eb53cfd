// Foundation, as far as the bridges use it: the root class, strings, bytes,
// URLs, collections, numbers, dates and their ISO 8601 reader, errors,
// progress objects, bundles, the file manager, file handles, pipes, child
// processes and UUIDs.
//
// Written from Apple's reference pages for Foundation
// (developer.apple.com/documentation/foundation/...), each declaration with
// the first macOS version its page gives. Only what the bridges call is
// declared, so that calling anything else, or misspelling a selector, fails
// the compile check. Not copied from any header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sdk_availability.h>

// Basic types (objc/objc.h, NSObjCRuntime). BOOL is bool on Apple silicon
// and signed char on Intel Macs.
#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif
#define YES __objc_yes
#define NO __objc_no
#define nil nullptr
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;

// Nullability regions for code that uses Foundation (NSObjCRuntime).
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
// Initializer and availability marks for code that uses Foundation
// (NSObjCRuntime).
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
#define NS_UNAVAILABLE __attribute__((unavailable))

ORVIK_SDK_ASSUME_NONNULL_BEGIN

@class NSString;
@class NSData;
@class NSURL;
@class NSError;
@class NSDate;

// The protocol of every object. macOS 10.0.
@protocol NSObject
- (BOOL)isEqual:(nullable id)object ORVIK_SDK_MACOS(10.0);
- (BOOL)isKindOfClass:(Class)aClass ORVIK_SDK_MACOS(10.0);
- (BOOL)respondsToSelector:(SEL)aSelector ORVIK_SDK_MACOS(10.0);
@end

// Objects that can be copied, as dictionary keys must be. macOS 10.0.
@protocol NSCopying
- (id)copyWithZone:(nullable struct _NSZone*)zone ORVIK_SDK_MACOS(10.0);
@end

// The root class. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
__attribute__((objc_root_class))
@interface NSObject <NSObject> {
  Class isa;
}
+ (instancetype)alloc ORVIK_SDK_MACOS(10.0);
+ (instancetype)new ORVIK_SDK_MACOS(10.0);
+ (Class)class ORVIK_SDK_MACOS(10.0);
- (instancetype)init ORVIK_SDK_MACOS(10.0);
@end

// Strings. macOS 10.0.
typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding {
  NSUTF8StringEncoding ORVIK_SDK_MACOS(10.0) = 4,
};

ORVIK_SDK_MACOS(10.0)
@interface NSString : NSObject <NSCopying>
// Nothing when the bytes are not valid in the encoding. macOS 10.0.
- (nullable instancetype)initWithBytes:(const void*)bytes
                                length:(NSUInteger)len
                              encoding:(NSStringEncoding)encoding ORVIK_SDK_MACOS(10.0);
- (nullable NSData*)dataUsingEncoding:(NSStringEncoding)encoding ORVIK_SDK_MACOS(10.0);
- (BOOL)isEqualToString:(NSString*)aString ORVIK_SDK_MACOS(10.0);
@property(readonly) NSUInteger length ORVIK_SDK_MACOS(10.0);
@property(readonly, copy) NSString* pathExtension ORVIK_SDK_MACOS(10.0);
@end

// The class of string literals.
ORVIK_SDK_MACOS(10.0)
@interface NSConstantString : NSString
@end

// Bytes. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSData : NSObject <NSCopying>
+ (instancetype)dataWithBytes:(nullable const void*)bytes length:(NSUInteger)length ORVIK_SDK_MACOS(10.0);
- (BOOL)isEqualToData:(NSData*)other ORVIK_SDK_MACOS(10.0);
@property(readonly) const void* bytes ORVIK_SDK_MACOS(10.0);
@property(readonly) NSUInteger length ORVIK_SDK_MACOS(10.0);
@end

// URLs. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSURL : NSObject <NSCopying>
+ (NSURL*)fileURLWithPath:(NSString*)path ORVIK_SDK_MACOS(10.0);
+ (NSURL*)fileURLWithPath:(NSString*)path isDirectory:(BOOL)isDir ORVIK_SDK_MACOS(10.5);
@property(nullable, readonly, copy) NSString* path ORVIK_SDK_MACOS(10.0);
@end

// Arrays. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSArray<__covariant ObjectType> : NSObject
// What array literals are made with.
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nullable])objects
                           count:(NSUInteger)cnt ORVIK_SDK_MACOS(10.0);
- (ObjectType)objectAtIndex:(NSUInteger)index ORVIK_SDK_MACOS(10.0);
@property(readonly) NSUInteger count ORVIK_SDK_MACOS(10.0);
@end

ORVIK_SDK_MACOS(10.0)
@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems ORVIK_SDK_MACOS(10.0);
- (void)addObject:(ObjectType)anObject ORVIK_SDK_MACOS(10.0);
@end

// Dictionaries. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject
// What dictionary literals are made with.
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nullable])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nullable])keys
                                count:(NSUInteger)cnt ORVIK_SDK_MACOS(10.0);
+ (instancetype)dictionary ORVIK_SDK_MACOS(10.0);
- (void)enumerateKeysAndObjectsUsingBlock:(void (^)(KeyType key, ObjectType obj, BOOL* stop))block
    ORVIK_SDK_MACOS(10.6);
@property(readonly) NSUInteger count ORVIK_SDK_MACOS(10.0);
@end

ORVIK_SDK_MACOS(10.0)
@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary<KeyType, ObjectType>
- (void)setObject:(ObjectType)anObject forKey:(KeyType<NSCopying>)aKey ORVIK_SDK_MACOS(10.0);
@end

// Numbers. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSNumber : NSObject
- (NSNumber*)initWithLongLong:(long long)value ORVIK_SDK_MACOS(10.0);
@property(readonly) long long longLongValue ORVIK_SDK_MACOS(10.0);
@end

// Points in time. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSDate : NSObject <NSCopying>
+ (instancetype)dateWithTimeIntervalSince1970:(NSTimeInterval)secs ORVIK_SDK_MACOS(10.0);
@property(readonly) NSTimeInterval timeIntervalSince1970 ORVIK_SDK_MACOS(10.0);
@end

// Formatters. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSFormatter : NSObject
@end

// The ISO 8601 date formatter and its options. macOS 10.12; the fractional
// seconds option macOS 10.13.
typedef NSUInteger NSISO8601DateFormatOptions;
enum : NSISO8601DateFormatOptions {
  NSISO8601DateFormatWithYear ORVIK_SDK_MACOS(10.12) = 1UL << 0,
  NSISO8601DateFormatWithMonth ORVIK_SDK_MACOS(10.12) = 1UL << 1,
  NSISO8601DateFormatWithWeekOfYear ORVIK_SDK_MACOS(10.12) = 1UL << 2,
  NSISO8601DateFormatWithDay ORVIK_SDK_MACOS(10.12) = 1UL << 4,
  NSISO8601DateFormatWithTime ORVIK_SDK_MACOS(10.12) = 1UL << 5,
  NSISO8601DateFormatWithTimeZone ORVIK_SDK_MACOS(10.12) = 1UL << 6,
  NSISO8601DateFormatWithSpaceBetweenDateAndTime ORVIK_SDK_MACOS(10.12) = 1UL << 7,
  NSISO8601DateFormatWithDashSeparatorInDate ORVIK_SDK_MACOS(10.12) = 1UL << 8,
  NSISO8601DateFormatWithColonSeparatorInTime ORVIK_SDK_MACOS(10.12) = 1UL << 9,
  NSISO8601DateFormatWithColonSeparatorInTimeZone ORVIK_SDK_MACOS(10.12) = 1UL << 10,
  NSISO8601DateFormatWithFractionalSeconds ORVIK_SDK_MACOS(10.13) = 1UL << 11,
  NSISO8601DateFormatWithFullDate ORVIK_SDK_MACOS(10.12) = NSISO8601DateFormatWithYear |
                                                             NSISO8601DateFormatWithMonth |
                                                             NSISO8601DateFormatWithDay |
                                                             NSISO8601DateFormatWithDashSeparatorInDate,
  NSISO8601DateFormatWithFullTime ORVIK_SDK_MACOS(10.12) = NSISO8601DateFormatWithTime |
                                                             NSISO8601DateFormatWithColonSeparatorInTime |
                                                             NSISO8601DateFormatWithTimeZone |
                                                             NSISO8601DateFormatWithColonSeparatorInTimeZone,
  NSISO8601DateFormatWithInternetDateTime ORVIK_SDK_MACOS(10.12) = NSISO8601DateFormatWithFullDate |
                                                                     NSISO8601DateFormatWithFullTime,
};

ORVIK_SDK_MACOS(10.12)
@interface NSISO8601DateFormatter : NSFormatter
- (instancetype)init ORVIK_SDK_MACOS(10.12);
@property NSISO8601DateFormatOptions formatOptions ORVIK_SDK_MACOS(10.12);
- (nullable NSDate*)dateFromString:(NSString*)string ORVIK_SDK_MACOS(10.12);
@end

// Errors. macOS 10.0; the typed names of domains and keys are spellings of
// NSString.
typedef NSString* NSErrorDomain;
typedef NSString* NSErrorUserInfoKey;

extern "C" {
extern NSErrorDomain const NSCocoaErrorDomain ORVIK_SDK_MACOS(10.0);
extern NSErrorDomain const NSPOSIXErrorDomain ORVIK_SDK_MACOS(10.0);
extern NSErrorUserInfoKey const NSLocalizedDescriptionKey ORVIK_SDK_MACOS(10.0);
extern NSErrorUserInfoKey const NSLocalizedFailureReasonErrorKey ORVIK_SDK_MACOS(10.4);
}

ORVIK_SDK_MACOS(10.0)
@interface NSError : NSObject <NSCopying>
- (instancetype)initWithDomain:(NSErrorDomain)domain
                          code:(NSInteger)code
                      userInfo:(nullable NSDictionary<NSErrorUserInfoKey, id>*)dict ORVIK_SDK_MACOS(10.0);
@property(readonly, copy) NSErrorDomain domain ORVIK_SDK_MACOS(10.0);
@property(readonly) NSInteger code ORVIK_SDK_MACOS(10.0);
@property(readonly, copy) NSDictionary<NSErrorUserInfoKey, id>* userInfo ORVIK_SDK_MACOS(10.0);
@property(readonly, copy) NSString* localizedDescription ORVIK_SDK_MACOS(10.0);
@end

// Progress objects. macOS 10.9.
ORVIK_SDK_MACOS(10.9)
@interface NSProgress : NSObject
+ (NSProgress*)progressWithTotalUnitCount:(int64_t)unitCount ORVIK_SDK_MACOS(10.9);
@property int64_t completedUnitCount ORVIK_SDK_MACOS(10.9);
@property(readonly) int64_t totalUnitCount ORVIK_SDK_MACOS(10.9);
@end

// Bundles. macOS 10.0; bundleURL macOS 10.6.
ORVIK_SDK_MACOS(10.0)
@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle ORVIK_SDK_MACOS(10.0);
@property(readonly, copy) NSURL* bundleURL ORVIK_SDK_MACOS(10.6);
@property(nullable, readonly, copy) NSString* bundleIdentifier ORVIK_SDK_MACOS(10.0);
@end

// The file manager. macOS 10.0.
typedef NSString* NSFileAttributeKey;

ORVIK_SDK_MACOS(10.0)
@interface NSFileManager : NSObject
@property(class, readonly, strong) NSFileManager* defaultManager ORVIK_SDK_MACOS(10.0);
// The application group's shared container, or nothing. macOS 10.8.
- (nullable NSURL*)containerURLForSecurityApplicationGroupIdentifier:(NSString*)groupIdentifier
    ORVIK_SDK_MACOS(10.8);
- (BOOL)createDirectoryAtURL:(NSURL*)url
    withIntermediateDirectories:(BOOL)createIntermediates
                     attributes:(nullable NSDictionary<NSFileAttributeKey, id>*)attributes
                          error:(NSError* _Nullable* _Nullable)error ORVIK_SDK_MACOS(10.7);
- (BOOL)copyItemAtURL:(NSURL*)srcURL
                toURL:(NSURL*)dstURL
                error:(NSError* _Nullable* _Nullable)error ORVIK_SDK_MACOS(10.6);
@end

// File handles and pipes. macOS 10.0.
ORVIK_SDK_MACOS(10.0)
@interface NSFileHandle : NSObject
+ (NSFileHandle*)fileHandleWithStandardOutput ORVIK_SDK_MACOS(10.0);
+ (NSFileHandle*)fileHandleWithNullDevice ORVIK_SDK_MACOS(10.0);
- (void)writeData:(NSData*)data ORVIK_SDK_MACOS(10.0);
- (NSData*)readDataToEndOfFile ORVIK_SDK_MACOS(10.0);
@end

ORVIK_SDK_MACOS(10.0)
@interface NSPipe : NSObject
+ (NSPipe*)pipe ORVIK_SDK_MACOS(10.0);
@property(readonly, strong) NSFileHandle* fileHandleForReading ORVIK_SDK_MACOS(10.0);
@end

// Child processes. macOS 10.0; executableURL and launchAndReturnError:
// macOS 10.13.
ORVIK_SDK_MACOS(10.0)
@interface NSTask : NSObject
- (instancetype)init ORVIK_SDK_MACOS(10.0);
@property(nullable, copy) NSURL* executableURL ORVIK_SDK_MACOS(10.13);
@property(nullable, copy) NSArray<NSString*>* arguments ORVIK_SDK_MACOS(10.0);
// An NSFileHandle or an NSPipe.
@property(nullable, strong) id standardInput ORVIK_SDK_MACOS(10.0);
@property(nullable, strong) id standardOutput ORVIK_SDK_MACOS(10.0);
@property(nullable, strong) id standardError ORVIK_SDK_MACOS(10.0);
- (BOOL)launchAndReturnError:(out NSError* _Nullable* _Nullable)error ORVIK_SDK_MACOS(10.13);
- (void)waitUntilExit ORVIK_SDK_MACOS(10.0);
@end

// UUIDs. macOS 10.8.
ORVIK_SDK_MACOS(10.8)
@interface NSUUID : NSObject
+ (instancetype)UUID ORVIK_SDK_MACOS(10.8);
@property(readonly, copy) NSString* UUIDString ORVIK_SDK_MACOS(10.8);
@end

ORVIK_SDK_ASSUME_NONNULL_END
