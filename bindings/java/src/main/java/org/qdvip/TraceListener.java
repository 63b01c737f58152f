package org.qdvip;

/**
 * Receives the library's trace events; see {@link QdvipClient#setTraceListener}
 * for what it may do and what becomes of what it throws.
 */
public interface TraceListener {
    /**
     * One event, on the calling thread, inside the call.
     *
     * @param event the event
     */
    void onTrace(TraceEvent event);
}
