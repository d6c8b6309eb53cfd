// AppKit, as far as the bridges use it: the shared workspace and its
// configurable launch of an application.
//
// Written from Apple's reference pages for AppKit (NSWorkspace,
// NSWorkspace.OpenConfiguration, openApplication(at:configuration:
// completionHandler:), NSRunningApplication), not copied from any header.
// Each declaration names the reference page it comes from in the comment
// above it (a member without one is read from its class's page), and
// carries the first macOS version that page gives.
#pragma once

#include <Foundation/Foundation.h>
#include <sdk_availability.h>

ORVIK_SDK_ASSUME_NONNULL_BEGIN

// A running application, as a launch reports it. macOS 10.6.
// https://developer.apple.com/documentation/appkit/nsrunningapplication
ORVIK_SDK_MACOS(10.6)
@interface NSRunningApplication : NSObject
@end

// How to open an application. macOS 10.15.
// https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration
ORVIK_SDK_MACOS(10.15)
@interface NSWorkspaceOpenConfiguration : NSObject
// https://developer.apple.com/documentation/appkit/nsworkspaceopenconfiguration/configuration
+ (instancetype)configuration ORVIK_SDK_MACOS(10.15);
// Whether the application comes to the front. macOS 10.15.
// https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/activates
@property BOOL activates ORVIK_SDK_MACOS(10.15);
// Whether the application starts hidden. macOS 10.15.
// https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/hides
@property BOOL hides ORVIK_SDK_MACOS(10.15);
// Whether the launch is added to the recent items. macOS 10.15.
// https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/addstorecentitems
@property BOOL addsToRecentItems ORVIK_SDK_MACOS(10.15);
// The command-line arguments of a newly started application. macOS 10.15.
// https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/arguments
@property(copy) NSArray<NSString*>* arguments ORVIK_SDK_MACOS(10.15);
@end

// The workspace. macOS 10.0.
// https://developer.apple.com/documentation/appkit/nsworkspace
ORVIK_SDK_MACOS(10.0)
@interface NSWorkspace : NSObject
// https://developer.apple.com/documentation/appkit/nsworkspace/shared
@property(class, readonly, strong) NSWorkspace* sharedWorkspace ORVIK_SDK_MACOS(10.0);
// Launches the application at applicationURL; the handler, when given, runs
// on a concurrent queue with the application or the error. macOS 10.15.
// https://developer.apple.com/documentation/appkit/nsworkspace/openapplication(at:configuration:completionhandler:)
- (void)openApplicationAtURL:(NSURL*)applicationURL
               configuration:(NSWorkspaceOpenConfiguration*)configuration
           completionHandler:(void (^_Nullable)(NSRunningApplication* _Nullable app,
                                                NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(10.15);
@end

ORVIK_SDK_ASSUME_NONNULL_END
