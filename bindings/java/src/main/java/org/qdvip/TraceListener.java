package org.qdvip;

/** Receives the library's trace events; see {@link QdvipClient#setTraceListener}. */
public interface TraceListener {
    /** One event, on the calling thread, inside the call. */
    void onTrace(TraceEvent event);
}
