package org.qdvip;

/**
 * Commit accelerate ({@link QdvipClient#commitAccelerate}): the account's
 * figures after the commit and the task's answer. A result of 0 allows
 * {@link QdvipClient#queryVipServer} on the task.
 */
public final class AccelerateResult extends ServiceResult {
    private final int tokenError;
    private final String message;
    private final long capacity;
    private final long remain;
    private final long needed;
    private final long taskNeeded;
    private final boolean taskExists;
    private final long taskCode;
    private final String taskDescription;

    AccelerateResult(int httpStatus, int result, int tokenError, String message, long capacity,
            long remain, long needed, long taskNeeded, boolean taskExists, long taskCode,
            String taskDescription) {
        super(httpStatus, result);
        this.tokenError = tokenError;
        this.message = message;
        this.capacity = capacity;
        this.remain = remain;
        this.needed = needed;
        this.taskNeeded = taskNeeded;
        this.taskExists = taskExists;
        this.taskCode = taskCode;
        this.taskDescription = taskDescription;
    }

    /**
     * The server's token refusal code.
     *
     * @return 1 unknown token, 2 expired token; 0 unless the result is 401
     */
    public int getTokenError() {
        return tokenError;
    }

    /**
     * The server's message.
     *
     * @return the message, or null
     */
    public String getMessage() {
        return message;
    }

    /**
     * The account's traffic capacity.
     *
     * @return the capacity in bytes
     */
    public long getCapacity() {
        return capacity;
    }

    /**
     * The account's traffic left.
     *
     * @return the traffic left in bytes
     */
    public long getRemain() {
        return remain;
    }

    /**
     * Traffic the committed tasks need.
     *
     * @return the traffic in bytes
     */
    public long getNeeded() {
        return needed;
    }

    /**
     * The task's answer: traffic it needs (0 without an answer).
     *
     * @return the traffic in bytes
     */
    public long getTaskNeeded() {
        return taskNeeded;
    }

    /**
     * The task's answer: the service holds the resource.
     *
     * @return true when the service holds the resource
     */
    public boolean isTaskExists() {
        return taskExists;
    }

    /**
     * The task's answer: its code (0, or 402 when the traffic does not suffice).
     *
     * @return the code
     */
    public long getTaskCode() {
        return taskCode;
    }

    /**
     * The task's answer: its description, or null.
     *
     * @return the description, or null
     */
    public String getTaskDescription() {
        return taskDescription;
    }

    @Override
    public String toString() {
        return "AccelerateResult{status=" + getHttpStatus() + ", result=" + getResult()
                + ", tokenError=" + tokenError + ", message=" + quote(message) + ", capacity="
                + capacity + ", remain=" + remain + ", needed=" + needed + ", taskNeeded="
                + taskNeeded + ", taskExists=" + taskExists + ", taskCode=" + taskCode
                + ", taskDescription=" + quote(taskDescription) + "}";
    }
}
