/* For a tree without the field controls: the two calls the newer tests
 * name, as no-ops (force-included; defined in call_log.cpp when
 * QD_COMPARE_SHIM is set). */
#ifdef __cplusplus
extern "C" {
#endif
int QDQVR_SetCallTimeout(unsigned int ulMilliseconds);
void QDQVR_CancelCall(void);
#ifdef __cplusplus
}
#endif
