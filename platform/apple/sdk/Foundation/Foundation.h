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
// Each declaration names the reference page it comes from in the comment
// above it (a member without one is read from its class's page), and
// carries the first macOS version that page gives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sdk_availability.h>

// Basic types (objc/objc.h, NSObjCRuntime). BOOL is bool on Apple silicon
// and signed char on Intel Macs.
#if defined(__arm64__) || defined(__aarch64__)
// https://developer.apple.com/documentation/objectivec/bool
typedef bool BOOL;
#else
// https://developer.apple.com/documentation/objectivec/bool
typedef signed char BOOL;
#endif
// https://developer.apple.com/documentation/objectivec/yes
#define YES __objc_yes
// https://developer.apple.com/documentation/objectivec/no
#define NO __objc_no
// https://developer.apple.com/documentation/objectivec/nil
#define nil nullptr
// https://developer.apple.com/documentation/objectivec/nsinteger
typedef long NSInteger;
// https://developer.apple.com/documentation/objectivec/nsuinteger
typedef unsigned long NSUInteger;
// https://developer.apple.com/documentation/foundation/timeinterval
typedef double NSTimeInterval;

// Nullability regions for code that uses Foundation (NSObjCRuntime).
// https://developer.apple.com/documentation/foundation/ns_assume_nonnull_begin
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
// https://developer.apple.com/documentation/foundation/ns_assume_nonnull_end
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
// Initializer and availability marks for code that uses Foundation
// (NSObjCRuntime).
// https://developer.apple.com/documentation/objectivec/ns_designated_initializer
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
// No reference page: the SDK's spelling of clang's unavailable attribute (NSObjCRuntime.h).
#define NS_UNAVAILABLE __attribute__((unavailable))

ORVIK_SDK_ASSUME_NONNULL_BEGIN

@class NSString;
@class NSData;
@class NSURL;
@class NSError;
@class NSDate;

// The protocol of every object. macOS 10.0.
// https://developer.apple.com/documentation/objectivec/nsobjectprotocol
@protocol NSObject
// https://developer.apple.com/documentation/objectivec/nsobjectprotocol/isequal(_:)
- (BOOL)isEqual:(nullable id)object ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/objectivec/nsobjectprotocol/iskind(of:)
- (BOOL)isKindOfClass:(Class)aClass ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/objectivec/nsobjectprotocol/responds(to:)
- (BOOL)respondsToSelector:(SEL)aSelector ORVIK_SDK_MACOS(10.0);
@end

// Objects that can be copied, as dictionary keys must be. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nscopying
@protocol NSCopying
// https://developer.apple.com/documentation/foundation/nscopying/copy(with:)
- (id)copyWithZone:(nullable struct _NSZone*)zone ORVIK_SDK_MACOS(10.0);
@end

// The root class. macOS 10.0.
// https://developer.apple.com/documentation/objectivec/nsobject
ORVIK_SDK_MACOS(10.0)
__attribute__((objc_root_class))
@interface NSObject <NSObject> {
  Class isa;
}
+ (instancetype)alloc ORVIK_SDK_MACOS(10.0);
+ (instancetype)new ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/objectivec/nsobject/class()
+ (Class)class ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/objectivec/nsobject/init()
- (instancetype)init ORVIK_SDK_MACOS(10.0);
@end

// Strings. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsstringencoding
typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding {
  // https://developer.apple.com/documentation/foundation/nsutf8stringencoding
  NSUTF8StringEncoding ORVIK_SDK_MACOS(10.0) = 4,
};

// https://developer.apple.com/documentation/foundation/nsstring
ORVIK_SDK_MACOS(10.0)
@interface NSString : NSObject <NSCopying>
// Nothing when the bytes are not valid in the encoding. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsstring/init(bytes:length:encoding:)
- (nullable instancetype)initWithBytes:(const void*)bytes
                                length:(NSUInteger)len
                              encoding:(NSStringEncoding)encoding ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsstring/data(using:)
- (nullable NSData*)dataUsingEncoding:(NSStringEncoding)encoding ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsstring/isequal(to:)
- (BOOL)isEqualToString:(NSString*)aString ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsstring/length
@property(readonly) NSUInteger length ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsstring/pathextension
@property(readonly, copy) NSString* pathExtension ORVIK_SDK_MACOS(10.0);
@end


// Bytes. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsdata
ORVIK_SDK_MACOS(10.0)
@interface NSData : NSObject <NSCopying>
// https://developer.apple.com/documentation/foundation/nsdata/init(bytes:length:)
+ (instancetype)dataWithBytes:(nullable const void*)bytes length:(NSUInteger)length ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsdata/isequal(to:)
- (BOOL)isEqualToData:(NSData*)other ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsdata/bytes
@property(readonly) const void* bytes ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsdata/length
@property(readonly) NSUInteger length ORVIK_SDK_MACOS(10.0);
@end

// URLs. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsurl
ORVIK_SDK_MACOS(10.0)
@interface NSURL : NSObject <NSCopying>
// https://developer.apple.com/documentation/foundation/nsurl/fileurl(withpath:)
+ (NSURL*)fileURLWithPath:(NSString*)path ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsurl/fileurl(withpath:isdirectory:)
+ (NSURL*)fileURLWithPath:(NSString*)path isDirectory:(BOOL)isDir ORVIK_SDK_MACOS(10.5);
// https://developer.apple.com/documentation/foundation/nsurl/path
@property(nullable, readonly, copy) NSString* path ORVIK_SDK_MACOS(10.0);
@end

// Arrays. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsarray
ORVIK_SDK_MACOS(10.0)
@interface NSArray<__covariant ObjectType> : NSObject
// What array literals are made with.
// https://developer.apple.com/documentation/foundation/nsarray/init(objects:count:)
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nullable])objects
                           count:(NSUInteger)cnt ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsarray/object(at:)
- (ObjectType)objectAtIndex:(NSUInteger)index ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsarray/count
@property(readonly) NSUInteger count ORVIK_SDK_MACOS(10.0);
@end

// https://developer.apple.com/documentation/foundation/nsmutablearray
ORVIK_SDK_MACOS(10.0)
@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
// https://developer.apple.com/documentation/foundation/nsmutablearray/init(capacity:)
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsmutablearray/add(_:)
- (void)addObject:(ObjectType)anObject ORVIK_SDK_MACOS(10.0);
@end

// Dictionaries. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsdictionary
ORVIK_SDK_MACOS(10.0)
@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject
// What dictionary literals are made with.
// https://developer.apple.com/documentation/foundation/nsdictionary/init(objects:forkeys:count:)
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nullable])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nullable])keys
                                count:(NSUInteger)cnt ORVIK_SDK_MACOS(10.0);
+ (instancetype)dictionary ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsdictionary/enumeratekeysandobjects(_:)
- (void)enumerateKeysAndObjectsUsingBlock:(void (^)(KeyType key, ObjectType obj, BOOL* stop))block
    ORVIK_SDK_MACOS(10.6);
// https://developer.apple.com/documentation/foundation/nsdictionary/count
@property(readonly) NSUInteger count ORVIK_SDK_MACOS(10.0);
@end

// https://developer.apple.com/documentation/foundation/nsmutabledictionary
ORVIK_SDK_MACOS(10.0)
@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary<KeyType, ObjectType>
// https://developer.apple.com/documentation/foundation/nsmutabledictionary/setobject(_:forkey:)
- (void)setObject:(ObjectType)anObject forKey:(KeyType<NSCopying>)aKey ORVIK_SDK_MACOS(10.0);
@end

// Values of C types, the superclass of numbers. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsvalue
ORVIK_SDK_MACOS(10.0)
@interface NSValue : NSObject <NSCopying>
@end

// Numbers. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsnumber
ORVIK_SDK_MACOS(10.0)
@interface NSNumber : NSValue
- (NSNumber*)initWithLongLong:(long long)value ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsnumber/int64value
@property(readonly) long long longLongValue ORVIK_SDK_MACOS(10.0);
@end

// Points in time. macOS 10.0.
// https://developer.apple.com/documentation/foundation/nsdate
ORVIK_SDK_MACOS(10.0)
@interface NSDate : NSObject <NSCopying>
// https://developer.apple.com/documentation/foundation/nsdate/init(timeintervalsince1970:)
+ (instancetype)dateWithTimeIntervalSince1970:(NSTimeInterval)secs ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsdate/timeintervalsince1970
@property(readonly) NSTimeInterval timeIntervalSince1970 ORVIK_SDK_MACOS(10.0);
@end

// Formatters. macOS 10.0.
// https://developer.apple.com/documentation/foundation/formatter
ORVIK_SDK_MACOS(10.0)
@interface NSFormatter : NSObject
@end

// The ISO 8601 date formatter and its options. macOS 10.12; the fractional
// seconds option macOS 10.13.
// https://developer.apple.com/documentation/foundation/iso8601dateformatter/options
typedef NSUInteger NSISO8601DateFormatOptions;
enum : NSISO8601DateFormatOptions {
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withyear
  NSISO8601DateFormatWithYear ORVIK_SDK_MACOS(10.12) = 1UL << 0,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withmonth
  NSISO8601DateFormatWithMonth ORVIK_SDK_MACOS(10.12) = 1UL << 1,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withweekofyear
  NSISO8601DateFormatWithWeekOfYear ORVIK_SDK_MACOS(10.12) = 1UL << 2,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withday
  NSISO8601DateFormatWithDay ORVIK_SDK_MACOS(10.12) = 1UL << 4,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withtime
  NSISO8601DateFormatWithTime ORVIK_SDK_MACOS(10.12) = 1UL << 5,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withtimezone
  NSISO8601DateFormatWithTimeZone ORVIK_SDK_MACOS(10.12) = 1UL << 6,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withspacebetweendateandtime
  NSISO8601DateFormatWithSpaceBetweenDateAndTime ORVIK_SDK_MACOS(10.12) = 1UL << 7,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withdashseparatorindate
  NSISO8601DateFormatWithDashSeparatorInDate ORVIK_SDK_MACOS(10.12) = 1UL << 8,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withcolonseparatorintime
  NSISO8601DateFormatWithColonSeparatorInTime ORVIK_SDK_MACOS(10.12) = 1UL << 9,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withcolonseparatorintimezone
  NSISO8601DateFormatWithColonSeparatorInTimeZone ORVIK_SDK_MACOS(10.12) = 1UL << 10,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withfractionalseconds
  NSISO8601DateFormatWithFractionalSeconds ORVIK_SDK_MACOS(10.13) = 1UL << 11,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withfulldate
  NSISO8601DateFormatWithFullDate ORVIK_SDK_MACOS(10.12) = NSISO8601DateFormatWithYear |
                                                             NSISO8601DateFormatWithMonth |
                                                             NSISO8601DateFormatWithDay |
                                                             NSISO8601DateFormatWithDashSeparatorInDate,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withfulltime
  NSISO8601DateFormatWithFullTime ORVIK_SDK_MACOS(10.12) = NSISO8601DateFormatWithTime |
                                                             NSISO8601DateFormatWithColonSeparatorInTime |
                                                             NSISO8601DateFormatWithTimeZone |
                                                             NSISO8601DateFormatWithColonSeparatorInTimeZone,
  // https://developer.apple.com/documentation/foundation/iso8601dateformatter/options/withinternetdatetime
  NSISO8601DateFormatWithInternetDateTime ORVIK_SDK_MACOS(10.12) = NSISO8601DateFormatWithFullDate |
                                                                     NSISO8601DateFormatWithFullTime,
};

// https://developer.apple.com/documentation/foundation/iso8601dateformatter
ORVIK_SDK_MACOS(10.12)
@interface NSISO8601DateFormatter : NSFormatter
// https://developer.apple.com/documentation/foundation/iso8601dateformatter/init()
- (instancetype)init ORVIK_SDK_MACOS(10.12);
// https://developer.apple.com/documentation/foundation/iso8601dateformatter/formatoptions
@property NSISO8601DateFormatOptions formatOptions ORVIK_SDK_MACOS(10.12);
// https://developer.apple.com/documentation/foundation/iso8601dateformatter/date(from:)
- (nullable NSDate*)dateFromString:(NSString*)string ORVIK_SDK_MACOS(10.12);
@end

// Errors. macOS 10.0; the typed names of domains and keys are spellings of
// NSString.
// https://developer.apple.com/documentation/foundation/nserrordomain
typedef NSString* NSErrorDomain;
// https://developer.apple.com/documentation/foundation/nserror/userinfokey
typedef NSString* NSErrorUserInfoKey;

extern "C" {
// https://developer.apple.com/documentation/foundation/nscocoaerrordomain
extern NSErrorDomain const NSCocoaErrorDomain ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nsposixerrordomain
extern NSErrorDomain const NSPOSIXErrorDomain ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nslocalizeddescriptionkey
extern NSErrorUserInfoKey const NSLocalizedDescriptionKey ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nslocalizedfailurereasonerrorkey
extern NSErrorUserInfoKey const NSLocalizedFailureReasonErrorKey ORVIK_SDK_MACOS(10.4);
}

// https://developer.apple.com/documentation/foundation/nserror
ORVIK_SDK_MACOS(10.0)
@interface NSError : NSObject <NSCopying>
// https://developer.apple.com/documentation/foundation/nserror/init(domain:code:userinfo:)
- (instancetype)initWithDomain:(NSErrorDomain)domain
                          code:(NSInteger)code
                      userInfo:(nullable NSDictionary<NSErrorUserInfoKey, id>*)dict ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nserror/domain
@property(readonly, copy) NSErrorDomain domain ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nserror/code
@property(readonly) NSInteger code ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nserror/userinfo
@property(readonly, copy) NSDictionary<NSErrorUserInfoKey, id>* userInfo ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/nserror/localizeddescription
@property(readonly, copy) NSString* localizedDescription ORVIK_SDK_MACOS(10.0);
@end

// Progress objects. macOS 10.9.
// https://developer.apple.com/documentation/foundation/progress
ORVIK_SDK_MACOS(10.9)
@interface NSProgress : NSObject
// https://developer.apple.com/documentation/foundation/progress/init(totalunitcount:)
+ (NSProgress*)progressWithTotalUnitCount:(int64_t)unitCount ORVIK_SDK_MACOS(10.9);
// https://developer.apple.com/documentation/foundation/progress/completedunitcount
@property int64_t completedUnitCount ORVIK_SDK_MACOS(10.9);
// https://developer.apple.com/documentation/foundation/progress/totalunitcount
@property int64_t totalUnitCount ORVIK_SDK_MACOS(10.9);
@end

// Bundles. macOS 10.0; bundleURL macOS 10.6.
// https://developer.apple.com/documentation/foundation/bundle
ORVIK_SDK_MACOS(10.0)
@interface NSBundle : NSObject
// https://developer.apple.com/documentation/foundation/bundle/main
@property(class, readonly, strong) NSBundle* mainBundle ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/bundle/bundleurl
@property(readonly, copy) NSURL* bundleURL ORVIK_SDK_MACOS(10.6);
// https://developer.apple.com/documentation/foundation/bundle/bundleidentifier
@property(nullable, readonly, copy) NSString* bundleIdentifier ORVIK_SDK_MACOS(10.0);
@end

// The file manager. macOS 10.0.
// https://developer.apple.com/documentation/foundation/fileattributekey
typedef NSString* NSFileAttributeKey;

// https://developer.apple.com/documentation/foundation/filemanager
ORVIK_SDK_MACOS(10.0)
@interface NSFileManager : NSObject
// https://developer.apple.com/documentation/foundation/filemanager/default
@property(class, readonly, strong) NSFileManager* defaultManager ORVIK_SDK_MACOS(10.0);
// The application group's shared container, or nothing. macOS 10.8.
// https://developer.apple.com/documentation/foundation/filemanager/containerurl(forsecurityapplicationgroupidentifier:)
- (nullable NSURL*)containerURLForSecurityApplicationGroupIdentifier:(NSString*)groupIdentifier
    ORVIK_SDK_MACOS(10.8);
// https://developer.apple.com/documentation/foundation/filemanager/createdirectory(at:withintermediatedirectories:attributes:)
- (BOOL)createDirectoryAtURL:(NSURL*)url
    withIntermediateDirectories:(BOOL)createIntermediates
                     attributes:(nullable NSDictionary<NSFileAttributeKey, id>*)attributes
                          error:(NSError* _Nullable* _Nullable)error ORVIK_SDK_MACOS(10.7);
// https://developer.apple.com/documentation/foundation/filemanager/copyitem(at:to:)
- (BOOL)copyItemAtURL:(NSURL*)srcURL
                toURL:(NSURL*)dstURL
                error:(NSError* _Nullable* _Nullable)error ORVIK_SDK_MACOS(10.6);
@end

// File handles and pipes. macOS 10.0.
// https://developer.apple.com/documentation/foundation/filehandle
ORVIK_SDK_MACOS(10.0)
@interface NSFileHandle : NSObject
// https://developer.apple.com/documentation/foundation/filehandle/standardoutput
@property(class, readonly, strong) NSFileHandle* fileHandleWithStandardOutput ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/filehandle/nulldevice
@property(class, readonly, strong) NSFileHandle* fileHandleWithNullDevice ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/filehandle/write(_:)
// Its page gives macOS 10.0 to 27.0, the release that is to deprecate it.
- (void)writeData:(NSData*)data ORVIK_SDK_MACOS_DEPRECATED(10.0, 27.0, "use writeData:error: instead");
// https://developer.apple.com/documentation/foundation/filehandle/readdatatoendoffile()
// Its page gives macOS 10.0 to 27.0, the release that is to deprecate it.
- (NSData*)readDataToEndOfFile
    ORVIK_SDK_MACOS_DEPRECATED(10.0, 27.0, "use readDataToEndOfFileAndReturnError: instead");
@end

// https://developer.apple.com/documentation/foundation/pipe
ORVIK_SDK_MACOS(10.0)
@interface NSPipe : NSObject
+ (NSPipe*)pipe ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/pipe/filehandleforreading
@property(readonly, strong) NSFileHandle* fileHandleForReading ORVIK_SDK_MACOS(10.0);
@end

// Child processes. macOS 10.0; executableURL and launchAndReturnError:
// macOS 10.13.
// https://developer.apple.com/documentation/foundation/process
ORVIK_SDK_MACOS(10.0)
@interface NSTask : NSObject
// https://developer.apple.com/documentation/foundation/process/init()
- (instancetype)init ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/process/executableurl
@property(nullable, copy) NSURL* executableURL ORVIK_SDK_MACOS(10.13);
// https://developer.apple.com/documentation/foundation/process/arguments
@property(nullable, copy) NSArray<NSString*>* arguments ORVIK_SDK_MACOS(10.0);
// An NSFileHandle or an NSPipe.
// https://developer.apple.com/documentation/foundation/process/standardinput
@property(nullable, strong) id standardInput ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/process/standardoutput
@property(nullable, strong) id standardOutput ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/process/standarderror
@property(nullable, strong) id standardError ORVIK_SDK_MACOS(10.0);
// https://developer.apple.com/documentation/foundation/process/run()
- (BOOL)launchAndReturnError:(out NSError* _Nullable* _Nullable)error ORVIK_SDK_MACOS(10.13);
// https://developer.apple.com/documentation/foundation/process/waituntilexit()
- (void)waitUntilExit ORVIK_SDK_MACOS(10.0);
@end

// UUIDs. macOS 10.8.
// https://developer.apple.com/documentation/foundation/nsuuid
ORVIK_SDK_MACOS(10.8)
@interface NSUUID : NSObject
+ (instancetype)UUID ORVIK_SDK_MACOS(10.8);
// https://developer.apple.com/documentation/foundation/nsuuid/uuidstring
@property(readonly, copy) NSString* UUIDString ORVIK_SDK_MACOS(10.8);
@end

ORVIK_SDK_ASSUME_NONNULL_END
