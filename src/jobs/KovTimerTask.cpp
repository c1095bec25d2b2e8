/*
 * Defines the task's destructor, protected so that outside code cannot delete one.
 */
#include "jobs/KovTimerTask.h"

KovTimerTask::~KovTimerTask() = default;
