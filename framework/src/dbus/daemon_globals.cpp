/*
 * Defines the exported globals with their start values; the two semaphores need sem_init before
 * first use.
 */
#include "daemon_globals.h"

extern "C" {
int g_logLevel = 2;
int g_logStatus = 1;
int g_logSize = 10;
char g_logCache[CVN_LOG_BUFFER_SIZE];
char g_strBuff[CVN_LOG_BUFFER_SIZE];
sem_t g_sessionInitSem;
sem_t g_flagPlugStatus;
int g_sleepFlag = 0;
char *g_userName = nullptr;
DBusMessage *g_enrollMsg = nullptr;
DBusMessageIter g_messageIter;
}
